/*
 * Draws the sidebar: the device count, the buttons to add and delete a device, and a scrolling
 * list of device cards. State runs in a circle: a card reports clicks and edits through its action
 * callbacks, these call the view model, and the view model's change signals run
 * SidebarView::sync(), which matches cards to devices by id and pushes the new values down. A card
 * works on its own copy of the device and does not change it when the user acts. The status line
 * also listens to the telemetry store directly, so it can change between two syncs.
 */
#include "shell/SidebarView.h"

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "ShellStyle.h"
#include "viewmodel/MeterTelemetryStore.h"
#include "viewmodel/RouterViewModel.h"
#include "widgets/Meters.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioPaint.h"
#include "widgets/StudioSymbols.h"
#include "widgets/StudioTheme.h"

namespace tandrel {

namespace {

const QColor kWarningYellow = srgb(0.96, 0.78, 0.25);

// The result points into device.sources, so it is valid only while that list stays unchanged. With
// several application sources, the first in list order wins.
const SourceModel* firstApplicationSource(const VirtualDeviceModel& device) {
  for (const SourceModel& source : device.sources) {
    if (source.kind == SourceKind::application) return &source;
  }
  return nullptr;
}

bool anyMissing(const std::vector<NodeMeterDTO>& meters) {
  for (const NodeMeterDTO& meter : meters) {
    if (meter.isMissing) return true;
  }
  return false;
}

// A band of one colour (the bars behind the header and the action bar).
class FilledBox : public QWidget {
 public:
  explicit FilledBox(QColor colour, QWidget* parent = nullptr) : QWidget(parent), colour_(colour) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

 private:
  QColor colour_;
};

// The device count on its capsule.
class CountCapsule : public StudioText {
 public:
  CountCapsule() : StudioText(QStringLiteral("0"), studioMonoFont(10, QFont::DemiBold), grey(0.62)) {
    setContentsMargins(6, 2, 6, 2);
  }
  // The extra 12 by 4 equals the constructor's margins of 6 and 2 on both sides, so change the two
  // together.
  QSize sizeHint() const override { return StudioText::sizeHint() + QSize(12, 4); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    {
      // The inner block ends this painter before the base class paints the text, because a widget
      // can have only one active painter at a time.
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.fillPath(capsulePath(QRectF(rect())), white(0.07));
    }
    StudioText::paintEvent(event);
  }
};

}  // namespace

// ---- DeviceIconBadge -----------------------------------------------------------------------

DeviceIconBadge::DeviceIconBadge(const VirtualDeviceModel& device, std::optional<QImage> appIcon, QWidget* parent)
    : QWidget(parent) {
  // paintEvent() draws into a fixed box of the same 26 by 26, so both sizes must change together.
  setFixedSize(26, 26);
  set(device, std::move(appIcon));
}

// An app icon wins over the sources. Without one, a single hardware source anywhere in the list is
// enough for the microphone, and a device with no sources gets the waveform.
DeviceIconBadge::Kind DeviceIconBadge::kindFor(const VirtualDeviceModel& device, bool hasAppIcon) {
  if (hasAppIcon) return Kind::appIcon;
  for (const SourceModel& source : device.sources) {
    if (source.kind == SourceKind::hardware) return Kind::microphone;
  }
  return Kind::waveform;
}

void DeviceIconBadge::set(const VirtualDeviceModel& device, std::optional<QImage> appIcon) {
  // A null image counts as no icon, so the badge falls back to a symbol instead of drawing an
  // empty square.
  const bool hasIcon = appIcon && !appIcon->isNull();
  kind_ = kindFor(device, hasIcon);
  icon_ = hasIcon ? *appIcon : QImage();
  update();
}

void DeviceIconBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box(0, 0, 26, 26);
  switch (kind_) {
    case Kind::appIcon:
      // The clip rounds the icon's corners. The image is scaled to fill the square, whatever its
      // proportions.
      painter.setClipPath(roundedPath(box, 6));
      painter.drawImage(box, icon_);
      break;
    case Kind::microphone:
      painter.setPen(Qt::NoPen);
      painter.setBrush(withAlpha(StudioTheme::sourceAccent, 0.2));
      painter.drawEllipse(box);
      drawStudioSymbol(painter, box, QStringLiteral("mic.fill"), 13, StudioTheme::sourceAccent);
      break;
    case Kind::waveform:
      painter.fillPath(roundedPath(box, 6), withAlpha(StudioTheme::vstAccent, 0.2));
      drawStudioSymbol(painter, box, QStringLiteral("waveform.path.ecg"), 13, StudioTheme::sourceAccent,
                       QFont::DemiBold);
      break;
  }
}

// ---- LiveSidebarStatusText -------------------------------------------------------------------

LiveSidebarStatusText::LiveSidebarStatusText(MeterTelemetryStore* store, const VirtualDeviceModel& device,
                                             QWidget* parent)
    : QWidget(parent), store_(store), device_(device) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  warningIcon_ = new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 10.5, kWarningYellow, QSize(12, 12));
  text_ = new StudioText(QString(), studioFont(11.5), grey(0.72));
  text_->setElided(true);
  row->addWidget(warningIcon_);
  row->addWidget(text_, 1);
  // The store may be null; the line then shows the device's subtitle and changes through
  // setDevice() alone.
  if (store_) connect(store_, &MeterTelemetryStore::telemetryByDeviceChanged, this, [this] { refresh(); });
  refresh();
}

void LiveSidebarStatusText::setDevice(const VirtualDeviceModel& device) {
  device_ = device;
  refresh();
}

// Warnings need both telemetry and an enabled device; otherwise the subtitle is shown. A missing
// source is tested first, so a device lacking both a source and an output reads "Missing Audio
// Source".
LiveSidebarStatusText::Status LiveSidebarStatusText::statusFor(const VirtualDeviceModel& device,
                                                               const DeviceTelemetryDTO* telemetry) {
  if (telemetry && device.enabled) {
    if (anyMissing(telemetry->sourceMeters)) return {true, QStringLiteral("Missing Audio Source")};
    if (anyMissing(telemetry->monitorMeters)) return {true, QStringLiteral("Missing Output Device")};
  }
  return {false, QString::fromStdString(device.subtitleText())};
}

void LiveSidebarStatusText::refresh() {
  const DeviceTelemetryDTO* telemetry = nullptr;
  if (store_) {
    const auto& map = store_->telemetryByDevice();
    // A device without an entry simply has no telemetry yet. The pointer into the map is used
    // within this call and not kept.
    if (auto it = map.find(device_.id); it != map.end()) telemetry = &it->second;
  }
  Status next = statusFor(device_, telemetry);
  // Telemetry can change often while the status stays the same, so an unchanged status touches no
  // widget. The test for empty text lets the first call through, when status_ still holds its
  // initial value.
  if (next.warning == status_.warning && next.text == status_.text && !text_->text().isEmpty()) return;
  status_ = std::move(next);
  warningIcon_->setVisible(status_.warning);
  text_->setFont(status_.warning ? studioFont(11) : studioFont(11.5));
  text_->setColour(status_.warning ? grey(0.85) : grey(0.72));
  text_->setText(status_.text);
}

// ---- SidebarDeviceRow -------------------------------------------------------------------------

QString SidebarDeviceRow::percentText(float volume) {
  // Volumes above 1.0 read as 100%, and the rest is rounded to a whole percent: 0.756 gives 75.6
  // and is shown as 76%.
  const double shown = std::min<double>(volume, 1.0) * 100.0;
  return QString::number(static_cast<long long>(std::round(shown))) + QLatin1Char('%');
}

QString SidebarDeviceRow::speakerSymbolFor(float volume) {
  // The crossed-out speaker starts at 0.01, not at zero, so a volume of exactly 0.01 shows it next
  // to "1%".
  return volume > 0.01f ? QStringLiteral("speaker.wave.2") : QStringLiteral("speaker.slash");
}

// Builds the card's three lines: name and power button, badge and status, volume and meter. The
// name, percentage and slider position are left unset until sync() fills them at the end.
// Callbacks in `actions` may be empty and are tested before each call.
SidebarDeviceRow::SidebarDeviceRow(const VirtualDeviceModel& device, MeterTelemetryStore* meterStore,
                                   bool isSelected, std::optional<QImage> appIcon, Actions actions, QWidget* parent)
    : QWidget(parent), device_(device), isSelected_(isSelected), actions_(std::move(actions)) {
  setAttribute(Qt::WA_Hover);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 9, 10, 9);
  column->setSpacing(7);

  // Name line.
  auto* nameLine = new QHBoxLayout;
  nameLine->setSpacing(8);
  name_ = new StudioText(QString(), studioFont(13, QFont::DemiBold), Qt::white);
  name_->setElided(true);
  name_->setToolTip(QStringLiteral("Click selected name to rename"));
  // Clicks on the name reach tapName() through eventFilter(), where the same filter also watches
  // the field for the loss of focus.
  name_->installEventFilter(this);
  field_ = new QLineEdit;
  field_->setPlaceholderText(QStringLiteral("Virtual Device Name"));
  field_->setFont(studioFont(12.5, QFont::DemiBold));
  // Name and field share one place in the line; sync() shows one or the other, depending on
  // editing_.
  field_->setVisible(false);
  field_->installEventFilter(this);
  connect(field_, &QLineEdit::returnPressed, this, [this] { commitName(); });
  power_ = new PowerLEDButton(device.enabled);
  // The card only reports the click. The new state arrives through update() once the device has
  // changed.
  connect(power_, &QAbstractButton::clicked, this, [this] {
    if (actions_.onToggleEnabled) actions_.onToggleEnabled();
  });
  nameLine->addWidget(name_, 1);
  nameLine->addWidget(field_, 1);
  nameLine->addWidget(power_, 0, Qt::AlignVCenter);
  column->addLayout(nameLine);

  // Identity line.
  auto* identity = new QHBoxLayout;
  identity->setSpacing(8);
  badge_ = new DeviceIconBadge(device, appIcon);
  status_ = new LiveSidebarStatusText(meterStore, device);
  identity->addWidget(badge_);
  identity->addWidget(status_, 1);
  column->addLayout(identity);

  // Level block.
  auto* level = new QVBoxLayout;
  level->setSpacing(5);
  auto* volumeLine = new QHBoxLayout;
  volumeLine->setSpacing(6);
  speaker_ = new SymbolView(speakerSymbolFor(device.masterVolume), 10, grey(0.58), QSize(14, 13));
  slider_ = new StudioVolumeSlider;
  slider_->setAccent(grey(0.78));
  slider_->setFixedHeight(13);
  connect(slider_, &StudioVolumeSlider::valueEdited, this, [this](float value) {
    if (actions_.onVolumeChange) actions_.onVolumeChange(value);
  });
  percent_ = new StudioText(QString(), studioMonoFont(10), grey(0.75));
  // A fixed width keeps the slider's length the same whether the text is "5%" or "100%".
  percent_->setFixedTextWidth(34);
  percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  volumeLine->addWidget(speaker_);
  volumeLine->addWidget(slider_, 1);
  volumeLine->addWidget(percent_);
  level->addLayout(volumeLine);
  meter_ = new LiveMasterVUMeter(meterStore, device.id, device.enabled);
  meter_->setFixedHeight(6);
  level->addWidget(meter_);
  column->addLayout(level);

  sync();
}

// Takes over fresh values for the same device. The callbacks are not replaced, and they were bound
// to the device's id when the card was made, so a card must not be reused for another device.
void SidebarDeviceRow::update(const VirtualDeviceModel& device, bool isSelected, std::optional<QImage> appIcon) {
  device_ = device;
  isSelected_ = isSelected;
  badge_->set(device, std::move(appIcon));
  status_->setDevice(device);
  sync();
  // Qualified because this class's own update() hides the one that schedules a repaint. The
  // repaint is needed for the selection, which shows in the card's frame and fill and not in a
  // child widget.
  QWidget::update();
}

// Copies device_ and editing_ into the child widgets. It leaves the field's text alone, so a
// refresh that arrives during editing keeps the user's draft.
void SidebarDeviceRow::sync() {
  name_->setText(QString::fromStdString(device_.name));
  name_->setVisible(!editing_);
  field_->setVisible(editing_);
  power_->setOn(device_.enabled);
  speaker_->setSymbol(speakerSymbolFor(device_.masterVolume));
  slider_->setValue(device_.masterVolume);
  slider_->setActive(device_.enabled);
  percent_->setText(percentText(device_.masterVolume));
  meter_->setMeterEnabled(device_.enabled);
}

// Renaming takes two clicks on an unselected card: the first selects it, and the next one, with
// the card selected, opens the field with the current name.
void SidebarDeviceRow::tapName() {
  if (!isSelected_) {
    if (actions_.onSelect) actions_.onSelect();
    return;
  }
  editing_ = true;
  field_->setText(QString::fromStdString(device_.name));
  // This comes before setFocus() because it makes the field visible, and a hidden widget cannot
  // hold the keyboard focus.
  sync();
  field_->setFocus(Qt::MouseFocusReason);
  field_->selectAll();
}

// Every way out of the field commits the draft, once.
void SidebarDeviceRow::commitName() {
  // Return and the loss of focus can both ask for a commit of the same edit; the second finds
  // editing_ already false and does nothing.
  if (!editing_) return;
  // Cleared before sync() hides the field, since hiding it can cause a FocusOut that eventFilter()
  // would otherwise turn into another commit.
  editing_ = false;
  const std::string draft = field_->text().toStdString();
  // The label shows the old name again until update() brings the renamed device. The draft goes to
  // onRename as typed, even if empty or unchanged.
  sync();
  if (actions_.onRename) actions_.onRename(draft);
}

bool SidebarDeviceRow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == name_ && event->type() == QEvent::MouseButtonPress) {
    if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      tapName();
      // Stops the press here. Passed on, it could reach mousePressEvent() and select the card a
      // second time.
      return true;
    }
  }
  // A popup taking the focus (the field's own context menu) gives it back:
  // editing goes on.
  if (watched == field_ && event->type() == QEvent::FocusOut && editing_ &&
      static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
    // Queued: the focus change finishes before the field is hidden.
    QMetaObject::invokeMethod(this, [this] { commitName(); }, Qt::QueuedConnection);
  }
  // The field's FocusOut is passed on as well, so that QLineEdit still does its own work on losing
  // the focus.
  return QWidget::eventFilter(watched, event);
}

// Handles presses that the child widgets leave unhandled, so empty parts of the card select it
// too.
void SidebarDeviceRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && actions_.onSelect) {
    actions_.onSelect();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void SidebarDeviceRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the 1-pixel outline on whole pixels and keeps it sharp. The
  // bottom gives up 2 pixels more, which leaves room for the shadow that is shifted down by 1.5.
  const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -2.5);
  const QPainterPath shape = roundedPath(card, 10);
  drawSmallShadow(painter, shape, black(isSelected_ ? 0.28 : 0.16), isSelected_ ? 5 : 2, QPointF(0, 1.5));
  painter.fillPath(shape, isSelected_ ? StudioTheme::selectionTint : withAlpha(StudioTheme::cardBg, 0.68));
  painter.setPen(QPen(white(isSelected_ ? 0.24 : 0.06), 1));
  painter.drawPath(shape);
}

// ---- SidebarView ----------------------------------------------------------------------------

SidebarView::SidebarView(RouterViewModel& vm, QWidget* parent) : QWidget(parent), vm_(vm) {
  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, srgb(0.086, 0.086, 0.094));
  setPalette(palette);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new FilledBox(StudioTheme::chromeBg);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(12, 11, 12, 8);
  headerRow->addWidget(new StudioText(QStringLiteral("Virtual Devices"), studioFont(13, QFont::Bold), grey(0.94)));
  headerRow->addStretch(1);
  count_ = new CountCapsule;
  count_->setAlignment(Qt::AlignCenter);
  headerRow->addWidget(count_);
  column->addWidget(header);

  auto* actions = new FilledBox(StudioTheme::chromeBg);
  auto* actionRow = new QHBoxLayout(actions);
  actionRow->setContentsMargins(10, 0, 10, 10);
  actionRow->setSpacing(8);
  StudioButtonLook newLook;
  newLook.symbol = QStringLiteral("plus");
  newLook.symbolPx = 10.5;
  newLook.symbolWeight = QFont::DemiBold;
  newLook.text = QStringLiteral("New Virtual Device");
  newLook.font = studioFont(11.5, QFont::Medium);
  newLook.content = grey(0.94);
  newLook.shape = StudioButtonLook::Shape::rounded;
  newLook.radius = 6;
  newLook.background = white(0.1);
  newLook.outline = white(0.1);
  newLook.outlineWidth = 0.8;
  newLook.padH = 10;
  newLook.padV = 5.5;
  newLook.spacing = 5;
  new_ = new StudioButton(newLook);
  new_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Neither button touches the list. The cards follow when the view model signals the change.
  connect(new_, &QAbstractButton::clicked, this, [this] { vm_.addNewVirtualDevice(); });
  StudioButtonLook deleteLook;
  deleteLook.symbol = QStringLiteral("trash");
  deleteLook.symbolPx = 11;
  deleteLook.content = grey(0.72);
  deleteLook.shape = StudioButtonLook::Shape::rounded;
  deleteLook.radius = 6;
  deleteLook.background = white(0.06);
  deleteLook.fixedSize = QSizeF(28, 26);
  delete_ = new StudioButton(deleteLook);
  delete_->setToolTip(QStringLiteral("Delete Selected Virtual Device"));
  connect(delete_, &QAbstractButton::clicked, this, [this] { vm_.deleteSelectedDevice(); });
  actionRow->addWidget(new_, 1);
  actionRow->addWidget(delete_);
  column->addWidget(actions);

  column->addWidget(new shellstyle::Band(white(0.08), 1));

  auto* listHolder = new QWidget;
  list_ = new QVBoxLayout(listHolder);
  list_->setContentsMargins(10, 10, 10, 10);
  list_->setSpacing(8);
  // The stretch stays last and pushes the cards to the top. sync() inserts cards by index in front
  // of it.
  list_->addStretch(1);
  scroll_ = shellstyle::scrollArea(listHolder, srgb(0.086, 0.086, 0.094));
  column->addWidget(scroll_, 1);

  // Both signals run the full sync(). If one action raises both, the second run finds the cards in
  // place and only refreshes their values.
  connect(&vm_, &RouterViewModel::devicesChanged, this, [this] { sync(); });
  connect(&vm_, &RouterViewModel::selectedDeviceIdChanged, this, [this] { sync(); });
  sync();
}

// Returns null for an id without a card. A card is deleted after its device goes away, so don't
// keep the pointer across a sync().
SidebarDeviceRow* SidebarView::row(const std::string& deviceId) const {
  for (SidebarDeviceRow* r : rows_) {
    if (r->device().id == deviceId) return r;
  }
  return nullptr;
}

// Without an application source there is no icon, and the badge picks a symbol instead.
std::optional<QImage> SidebarView::appIconFor(const VirtualDeviceModel& device) {
  const SourceModel* app = firstApplicationSource(device);
  if (!app) return std::nullopt;
  return vm_.iconForBundleID(app->bundleID);
}

// Brings the count, the delete button and the cards in line with the view model. Cards are reused
// by device id, so an open name field survives changes to other devices and to the order.
void SidebarView::sync() {
  const auto& devices = vm_.devices();
  const auto& selected = vm_.selectedDeviceId();
  count_->setText(QString::number(static_cast<long long>(devices.size())));
  // The capsule's width follows its text, so the layout has to ask for the size again when 9
  // becomes 10.
  count_->updateGeometry();

  StudioButtonLook look = delete_->look();
  look.content = selected ? grey(0.72) : grey(0.32);
  delete_->setLook(look);
  delete_->setEnabled(selected.has_value());

  // Reconcile the cards by device id, keeping each card's own state.
  std::vector<SidebarDeviceRow*> next;
  next.reserve(devices.size());
  for (const VirtualDeviceModel& device : devices) {
    const bool isSelected = selected && *selected == device.id;
    SidebarDeviceRow* card = nullptr;
    // A matched card leaves rows_, so what remains after the loop belongs to removed devices. With
    // cards 1, 2, 3 and devices 3, 1, 4, the new order is 3, 1 and a new card 4, and card 2 is
    // left over.
    for (auto it = rows_.begin(); it != rows_.end(); ++it) {
      if ((*it)->device().id == device.id) {
        card = *it;
        rows_.erase(it);
        break;
      }
    }
    // The callbacks hold their own copy of the id because they outlive this loop's reference to
    // the device.
    const std::string id = device.id;
    if (card) {
      card->update(device, isSelected, appIconFor(device));
    } else {
      SidebarDeviceRow::Actions actions;
      actions.onSelect = [this, id] { vm_.setSelectedDeviceId(id); };
      actions.onRename = [this, id](const std::string& name) { vm_.renameDevice(id, name); };
      actions.onToggleEnabled = [this, id] { vm_.toggleDeviceEnabled(id); };
      actions.onVolumeChange = [this, id](float volume) { vm_.setDeviceMasterVolume(id, volume); };
      card = new SidebarDeviceRow(device, &vm_.meterStore(), isSelected, appIconFor(device), std::move(actions));
    }
    next.push_back(card);
  }
  // A sync can start inside a card's own click or commit, so deleting at once could destroy an
  // object whose method is still running. Hiding makes the card disappear without waiting for the
  // deferred deletion.
  for (SidebarDeviceRow* gone : rows_) gone->deleteLater(), gone->hide();
  rows_ = std::move(next);
  for (int i = 0; i < int(rows_.size()); ++i) {
    // Cards already at their index are not moved. A new card has index -1, so removing it does
    // nothing and the insert puts it under the list's parent.
    if (list_->indexOf(rows_[std::size_t(i)]) != i) {
      list_->removeWidget(rows_[std::size_t(i)]);
      list_->insertWidget(i, rows_[std::size_t(i)]);
    }
  }
  // Leave only the cards and the trailing stretch.
  for (SidebarDeviceRow* r : findChildren<SidebarDeviceRow*>()) {
    // Removed cards are still children until the event loop deletes them, so the search finds them
    // and takes them out of the layout now.
    if (std::find(rows_.begin(), rows_.end(), r) == rows_.end()) list_->removeWidget(r);
  }
}

}  // namespace tandrel
