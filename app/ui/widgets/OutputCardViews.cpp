/*
 * Builds the two kinds of output card, one for the device's virtual output and one for a physical
 * monitor. Both hold a copy of their record and the same parts: a header, a block of channel rows
 * that grows and shrinks with the channel count, and a volume row. A setter replaces the copy,
 * then syncState() first fits the number of rows and afterwards fills them. User input goes to the
 * view model and is not written into the copies.
 */
#include "widgets/OutputCardViews.h"

#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "widgets/CardParts.h"
#include "widgets/LayoutGeometry.h"
#include "widgets/Meters.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioViewModel.h"

namespace tandrel {
namespace {

// The title block of an output card: the name above a subtitle.
QWidget* titleBlock(StudioText** name, StudioText** subtitle, QWidget* parent) {
  // Hands the two labels back through the pointer arguments, so the caller can change their text
  // later; the block owns them as their parent.
  auto* block = new QWidget(parent);
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(1);
  *name = makeCardName(block);
  column->addWidget(*name);
  *subtitle = new StudioText({}, studioFont(10), grey(0.56), block);
  (*subtitle)->setElided(true);
  column->addWidget(*subtitle);
  return block;
}

// A speaker symbol, a volume slider and the percentage, in a row.
QHBoxLayout* volumeRow(SymbolView** speaker, StudioVolumeSlider** slider, StudioText** percent, QWidget* parent) {
  // The row is a bare layout without a parent. The caller must add it to another layout, which
  // then takes ownership; the three widgets already belong to `parent`.
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  *speaker = new SymbolView(QStringLiteral("speaker.wave.2.fill"), 10.5, grey(0.78), QSize(14, 14), parent);
  row->addWidget(*speaker);
  *slider = new StudioVolumeSlider(parent);
  (*slider)->setAccent(grey(0.78));
  // The slider takes all spare width. The percentage beside it has a fixed width, so the slider
  // does not change length as the digits do.
  row->addWidget(*slider, 1);
  *percent = new StudioText({}, studioMonoFont(10), grey(0.72), parent);
  (*percent)->setFixedTextWidth(34);
  (*percent)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(*percent);
  return row;
}

// Volumes up to and including 0.01 count as silent: 0.01 shows the crossed-out speaker, 0.02 the
// waves.
QString speakerSymbolFor(float volume) {
  return volume > 0.01f ? QStringLiteral("speaker.wave.2.fill") : QStringLiteral("speaker.slash.fill");
}

// Shared by the "-1 ch" and "+2 ch" buttons so that they differ in text only.
StudioButtonLook channelButtonLook(const QString& text) {
  StudioButtonLook look;
  look.text = text;
  look.font = studioFont(10);
  look.content = grey(0.9);
  look.shape = StudioButtonLook::Shape::rounded;
  look.radius = 4;
  look.background = white(0.08);
  look.outline = white(0.16);
  look.outlineWidth = 0.8;
  look.padH = 7;
  look.padV = 2;
  return look;
}

// Both states differ in the text alone. syncState() applies a fresh look on each run, which
// restores "Install" once an installation has ended.
StudioButtonLook installLook(bool installing) {
  StudioButtonLook look;
  look.text = installing ? QStringLiteral("...") : QStringLiteral("Install");
  look.font = studioFont(10, QFont::DemiBold);
  look.content = Qt::white;
  look.shape = StudioButtonLook::Shape::rounded;
  look.radius = 4;
  look.background = srgb(0.92, 0.56, 0.08);
  look.padH = 8;
  look.padV = 2.5;
  return look;
}

}  // namespace

// --------------------------------------------------------- OutputChannelRows

OutputChannelRows::OutputChannelRows(const QColor& accent, JackHandlers handlers, LayoutGeometryCollector* geometry,
                                     MeterFactory meters, RoleFactory roles, QWidget* parent)
    : QWidget(parent),
      accent_(accent),
      handlers_(std::move(handlers)),
      geometry_(geometry),
      meters_(std::move(meters)),
      roles_(std::move(roles)) {
  // Starts without rows. The handlers and both factories are kept as members because rows are made
  // later, whenever setCount() needs more.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 9, 8, 9);
  column->setSpacing(6);
}

// Changes only the end of the list, so the remaining rows keep their jacks and meters. From 4 to 3
// deletes row 3; from 3 to 5 adds channels 3 and 4. The count must not be negative, since the
// first loop would then go on past an empty list. The scale marks are set again each time because
// the last row may be a different one: from 2 to 4 they move from row 1 to row 3.
void OutputChannelRows::setCount(int count) {
  // The cast relies on the constructor having installed a QVBoxLayout. `this->` is needed because
  // the local variable hides the method's name.
  auto* layout = static_cast<QVBoxLayout*>(this->layout());
  while (int(rows_.size()) > count) {
    // Deleting the row widget also deletes its jack, meter and label and takes it out of the
    // layout. The plain pointers in the row dangle from then on, so the entry is removed at once.
    delete rows_.back().widget;
    rows_.pop_back();
  }
  while (int(rows_.size()) < count) {
    // The next channel index equals the number of rows so far, which keeps a row's position and
    // its channel the same. The accessors and the syncState() methods depend on that.
    const int ch = int(rows_.size());
    Row row{};
    row.widget = new QWidget(this);
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(7);
    // The role is fixed when the row is made; the connected state and the label text are left for
    // the card to fill in after setCount().
    row.jack = new JackPortView(roles_(ch), false, false, accent_, handlers_, row.widget);
    row.jack->setGeometryCollector(geometry_);
    line->addWidget(row.jack);
    row.meter = meters_(ch, row.widget);
    line->addWidget(row.meter, 1);
    row.label = new StudioText({}, studioMonoFont(10.5), grey(0.82), row.widget);
    row.label->setFixedTextWidth(68);
    row.label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(row.label);
    layout->addWidget(row.widget);
    rows_.push_back(row);
  }
  // Scale marks only under the last meter.
  for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i].meter->setShowScaleMarks(i + 1 == rows_.size());
}

// ----------------------------------------------------- VirtualOutputCardView

QString VirtualOutputCardView::channelLabel(std::int64_t channel, std::int64_t channels) {
  // Left and right are named only when there are at least two channels: with one, channel 0 is
  // "Out 1"; with four, the names are "Out 1 (L)", "Out 2 (R)", "Out 3" and "Out 4".
  if (channels >= 2 && channel == 0) return QStringLiteral("Out 1 (L)");
  if (channels >= 2 && channel == 1) return QStringLiteral("Out 2 (R)");
  return QStringLiteral("Out %1").arg(channel + 1);
}

// Builds all parts for both driver states; syncState() then shows those that fit. The channel rows
// are still missing until that first call.
VirtualOutputCardView::VirtualOutputCardView(StudioViewModel& vm, const VirtualDeviceModel& device,
                                             JackHandlers handlers, LayoutGeometryCollector* geometry,
                                             QWidget* parent)
    : CardFrame(parent), vm_(vm), device_(device) {
  setFixedWidth(cardWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new QWidget(this);
  auto* headerRow = makeHeaderLayout(header_, 7);
  // The dot and the warning triangle both sit in the layout at the same place, and syncState()
  // shows exactly one of them.
  dot_ = new DotView(6, withAlpha(StudioTheme::virtualOutAccent, 0.85), header_);
  headerRow->addWidget(dot_);
  warningMark_ = new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 10, srgb(1.0, 0.7, 0.16),
                                QSize(11, 11), header_, QFont::Bold);
  headerRow->addWidget(warningMark_);
  headerRow->addWidget(titleBlock(&name_, &subtitle_, header_), 1);
  led_ = new PowerLEDButton(device_.virtualOutputEnabled, header_);
  headerRow->addWidget(led_);
  column->addWidget(header_);
  addBand(header_, StudioTheme::cardHeaderBg);

  warning_ = new QWidget(this);
  auto* warningRow = new QHBoxLayout(warning_);
  warningRow->setContentsMargins(10, 6, 10, 6);
  warningRow->setSpacing(6);
  auto* warningText = new QLabel(QStringLiteral("CoreAudio driver missing — virtual output inactive"), warning_);
  warningText->setTextFormat(Qt::PlainText);
  warningText->setWordWrap(true);
  warningText->setFont(studioFont(10, QFont::Medium));
  QPalette palette = warningText->palette();
  palette.setColor(QPalette::WindowText, srgb(1.0, 0.84, 0.48));
  warningText->setPalette(palette);
  // Limits the wrapped message to two lines of text, with one pixel to spare.
  warningText->setMaximumHeight(QFontMetrics(warningText->font()).lineSpacing() * 2 + 1);
  warningRow->addWidget(warningText, 1);
  install_ = new StudioButton(installLook(false), warning_);
  warningRow->addWidget(install_);
  column->addWidget(warning_);
  addBand(warning_, srgb(0.3, 0.18, 0.04));

  // The meter factory reads device_ each time it is called, so rows added later get the id of the
  // device shown by then. Capturing `this` works because the rows object is a child of the card
  // and does not outlive it.
  rows_ = new OutputChannelRows(
      StudioTheme::virtualOutAccent, std::move(handlers), geometry,
      [this](int ch, QWidget* parent) -> LiveChannelMeter* {
        return new LiveVirtualOutChannelMeter(vm_.meterStore(), device_.id, ch, isActive(), false, parent);
      },
      [](int ch) { return JackEndpoint::Role::virtualOutIn(ch); }, this);
  column->addWidget(rows_);

  QWidget* divider = makeDivider(this);
  column->addWidget(divider);
  addBand(divider, white(0.06));

  auto* controls = new QWidget(this);
  auto* controlsColumn = new QVBoxLayout(controls);
  controlsColumn->setContentsMargins(10, 8, 10, 8);
  controlsColumn->setSpacing(6);
  controlsColumn->addLayout(volumeRow(&speaker_, &slider_, &percent_, controls));
  auto* busRow = new QHBoxLayout();
  busRow->setSpacing(6);
  bus_ = new StudioText({}, studioFont(10), grey(0.52), controls);
  busRow->addWidget(bus_);
  busRow->addStretch(1);
  minus_ = new StudioButton(channelButtonLook(QStringLiteral("-1 ch")), controls);
  busRow->addWidget(minus_);
  plus_ = new StudioButton(channelButtonLook(QStringLiteral("+2 ch")), controls);
  busRow->addWidget(plus_);
  controlsColumn->addLayout(busRow);
  column->addWidget(controls);

  // Of these calls only the volume change passes device_.id; the others name no device and leave
  // that to the view model.
  connect(led_, &QAbstractButton::clicked, this, [this] { vm_.toggleVirtualOutputEnabled(); });
  connect(install_, &QAbstractButton::clicked, this, [this] { vm_.installDriver(); });
  connect(slider_, &StudioVolumeSlider::valueEdited, this,
          [this](float v) { vm_.setDeviceMasterVolume(device_.id, v); });
  connect(minus_, &QAbstractButton::clicked, this, [this] { vm_.removeVirtualOutputChannels(1); });
  connect(plus_, &QAbstractButton::clicked, this, [this] { vm_.addVirtualOutputChannels(2); });
  connect(&vm_, &StudioViewModel::pendingWireStartChanged, this, &VirtualOutputCardView::syncHighlights);
  // Both driver signals need the full syncState(), because the header, the warning strip, the
  // outline and the install button depend on them. They are not part of the device record, so
  // setDevice() would not report them.
  connect(&vm_, &StudioViewModel::driverLoadedChanged, this, &VirtualOutputCardView::syncState);
  connect(&vm_, &StudioViewModel::isInstallingDriverChanged, this, &VirtualOutputCardView::syncState);

  syncState();
}

// device_ is replaced first. Existing meters are then pointed at its id, and any rows syncState()
// adds are created with it. The jacks need no such step, as their role holds only a channel.
void VirtualOutputCardView::setDevice(const VirtualDeviceModel& device) {
  device_ = device;
  // The card may be kept when the canvas shows another device: its meters
  // follow the new one.
  for (int c = 0; c < rows_->count(); ++c) rows_->row(c).meter->setDeviceId(device_.id);
  syncState();
}

// Reads the driver state from the view model and the rest from device_, and may run after a change
// to either.
void VirtualOutputCardView::syncState() {
  const bool loaded = vm_.driverLoaded();
  const bool installing = vm_.isInstallingDriver();
  const std::int64_t n = device_.outputChannels;
  dot_->setVisible(loaded);
  warningMark_->setVisible(!loaded);
  name_->setText(QString::fromStdString(device_.name));
  subtitle_->setText(loaded ? QStringLiteral("Virtual Output (On Computer)")
                            : QStringLiteral("Virtual Output (Driver Not Installed)"));
  // A missing driver is shown in several places together: bolder amber subtitle, triangle, warning
  // strip and a thicker amber outline.
  subtitle_->setFont(studioFont(10, loaded ? QFont::Normal : QFont::DemiBold));
  subtitle_->setColour(loaded ? grey(0.56) : srgb(1.0, 0.76, 0.28));
  led_->setOn(device_.virtualOutputEnabled);
  warning_->setVisible(!loaded);
  install_->setLook(installLook(installing));
  // Disabled while an installation runs, so a second click cannot start another.
  install_->setEnabled(!installing);
  setOutline(loaded ? white(0.08) : withAlpha(srgb(1.0, 0.68, 0.16), 0.65), loaded ? 1.0 : 1.25);

  // Must come before the loop and before syncHighlights(), which both walk the rows; rows added
  // here would otherwise keep an empty label and miss the highlight of a pending wire.
  rows_->setCount(cardRowCount(n));
  const bool active = isActive();
  for (int c = 0; c < rows_->count(); ++c) {
    const auto& row = rows_->row(c);
    row.label->setText(channelLabel(c, n));
    row.meter->setMeterEnabled(active);
    // No node id is compared: the wires are this device's own, and the wire kind together with the
    // channel is enough to name a virtual output jack. The physical card has to compare the id
    // too.
    row.jack->setConnected(std::any_of(device_.wires.begin(), device_.wires.end(), [&](const WireModel& w) {
      return w.dstChannel == c && (w.kind == WireKind::sourceToVirtualOut || w.kind == WireKind::vst3ToVirtualOut ||
                                   w.kind == WireKind::mixerToVirtualOut);
    }));
  }
  syncHighlights();

  speaker_->setSymbol(speakerSymbolFor(device_.masterVolume));
  slider_->setValue(device_.masterVolume);
  slider_->setActive(active);
  percent_->setText(volumePercentText(device_.masterVolume));
  bus_->setText(QStringLiteral("%1 ch CoreAudio Bus").arg(n));
  // With one channel the button is off, so it cannot take away the last one; from 2 it leaves 1.
  minus_->setEnabled(n >= 2);
  plus_->setEnabled(n <= 31);
}

void VirtualOutputCardView::syncHighlights() {
  const std::optional<JackEndpoint> pending = vm_.pendingWireStart();
  for (int c = 0; c < rows_->count(); ++c) highlightIfWireStart(rows_->row(c).jack, pending);
}

// The three accessors return null for a channel without a row. The limit is the number of rows on
// the card, not the channel count in the record.
JackPortView* VirtualOutputCardView::jack(int channel) const {
  return channel >= 0 && channel < rows_->count() ? rows_->row(channel).jack : nullptr;
}
StudioText* VirtualOutputCardView::channelLabelView(int channel) const {
  return channel >= 0 && channel < rows_->count() ? rows_->row(channel).label : nullptr;
}
LiveChannelMeter* VirtualOutputCardView::meter(int channel) const {
  return channel >= 0 && channel < rows_->count() ? rows_->row(channel).meter : nullptr;
}

// ---------------------------------------------------- PhysicalOutputCardView

QString PhysicalOutputCardView::channelLabel(std::int64_t channel, std::int64_t channels) {
  // The same rule as on the virtual card with the prefix "Ch": a mono output has plain "Ch 1", a
  // stereo one "Ch 1 (L)" and "Ch 2 (R)".
  if (channels > 1 && channel == 0) return QStringLiteral("Ch 1 (L)");
  if (channels > 1 && channel == 1) return QStringLiteral("Ch 2 (R)");
  return QStringLiteral("Ch %1").arg(channel + 1);
}

// The banner, the meters and the jack roles take the monitor's id when they are made and are not
// given another later, so the card stays with one monitor.
PhysicalOutputCardView::PhysicalOutputCardView(StudioViewModel& vm, std::string deviceId, const MonitorModel& monitor,
                                               bool deviceEnabled, std::vector<WireModel> wires,
                                               JackHandlers handlers, LayoutGeometryCollector* geometry,
                                               QWidget* parent)
    : CardFrame(parent),
      vm_(vm),
      deviceId_(std::move(deviceId)),
      monitor_(monitor),
      deviceEnabled_(deviceEnabled),
      wires_(std::move(wires)) {
  setFixedWidth(cardWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new QWidget(this);
  auto* headerRow = makeHeaderLayout(header_, 7);
  headerRow->addWidget(new DotView(6, withAlpha(StudioTheme::physicalOutAccent, 0.85), header_));
  // Only a local pointer, as this text never changes after construction; the virtual card keeps
  // its subtitle because the driver state alters it.
  StudioText* subtitle = nullptr;
  headerRow->addWidget(titleBlock(&name_, &subtitle, header_), 1);
  subtitle->setText(QStringLiteral("Physical Hardware Output"));
  led_ = new PowerLEDButton(monitor_.enabled, header_);
  headerRow->addWidget(led_);
  remove_ = makeRemoveButton(QStringLiteral("Remove Physical Output"), QFont::Bold, grey(0.55), header_);
  headerRow->addWidget(remove_);
  column->addWidget(header_);
  addBand(header_, StudioTheme::cardHeaderBg);

  // isActive() can be used here because the initializer list has already filled monitor_ and
  // deviceEnabled_. Later changes reach the banner through syncState().
  banner_ = new LivePhysicalOutMissingBanner(vm_.meterStore(), deviceId_, monitor_.id, isActive(), this);
  column->addWidget(banner_);

  // The role factory gets its own copy of the id and so does not refer to the card, while the
  // meter factory captures `this` because it also needs the store, the device id and the active
  // state.
  const std::string monitorId = monitor_.id;
  rows_ = new OutputChannelRows(
      StudioTheme::physicalOutAccent, std::move(handlers), geometry,
      [this](int ch, QWidget* parent) -> LiveChannelMeter* {
        return new LivePhysicalOutChannelMeter(vm_.meterStore(), deviceId_, monitor_.id, ch, isActive(), false,
                                               parent);
      },
      [monitorId](int ch) { return JackEndpoint::Role::physicalOutIn(monitorId, ch); }, this);
  column->addWidget(rows_);

  QWidget* divider = makeDivider(this);
  column->addWidget(divider);
  addBand(divider, white(0.06));

  auto* controls = new QWidget(this);
  auto* controlsColumn = new QVBoxLayout(controls);
  controlsColumn->setContentsMargins(10, 8, 10, 8);
  controlsColumn->addLayout(volumeRow(&speaker_, &slider_, &percent_, controls));
  column->addWidget(controls);

  // Passes a function that flips the flag on the record it is given, so the toggle starts from
  // that record's value and not from the card's copy. The LED follows when setMonitor() delivers
  // the new record.
  connect(led_, &QAbstractButton::clicked, this, [this] {
    vm_.updatePhysicalOutput(monitor_.id, [](MonitorModel& m) { m.enabled = !m.enabled; });
  });
  connect(remove_, &QAbstractButton::clicked, this, [this] { vm_.removePhysicalOutput(monitor_.id); });
  connect(slider_, &StudioVolumeSlider::valueEdited, this,
          [this](float v) { vm_.setPhysicalOutputVolume(monitor_.id, v); });
  connect(&vm_, &StudioViewModel::pendingWireStartChanged, this, &PhysicalOutputCardView::syncHighlights);

  syncState();
}

// Expects the same monitor with new contents. All copies are replaced before syncState(), which
// combines them.
void PhysicalOutputCardView::setMonitor(const MonitorModel& monitor, bool deviceEnabled,
                                        const std::vector<WireModel>& wires) {
  monitor_ = monitor;
  deviceEnabled_ = deviceEnabled;
  wires_ = wires;
  syncState();
}

// Compares the monitor's id as well as the channel, because the wires passed in may lead to other
// nodes; channel 0 of another monitor must not light this card's first jack.
bool PhysicalOutputCardView::connected(std::int64_t channel) const {
  return std::any_of(wires_.begin(), wires_.end(), [&](const WireModel& w) {
    return w.dstNodeId == monitor_.id && w.dstChannel == channel &&
           (w.kind == WireKind::sourceToPhysicalOut || w.kind == WireKind::vst3ToPhysicalOut ||
            w.kind == WireKind::mixerToPhysicalOut);
  });
}

// Follows the same order as on the virtual card: fit the rows, fill them, then highlight. No
// driver state is involved, so it runs only from the constructor and setMonitor().
void PhysicalOutputCardView::syncState() {
  const bool active = isActive();
  name_->setText(QString::fromStdString(monitor_.displayName));
  // The tooltip carries the whole name for when the header has too little room for it.
  name_->setToolTip(QString::fromStdString(monitor_.displayName));
  led_->setOn(monitor_.enabled);
  banner_->setActive(active);
  rows_->setCount(cardRowCount(monitor_.channels));
  for (int c = 0; c < rows_->count(); ++c) {
    const auto& row = rows_->row(c);
    row.label->setText(channelLabel(c, monitor_.channels));
    row.meter->setMeterEnabled(active);
    row.jack->setConnected(connected(c));
  }
  syncHighlights();
  speaker_->setSymbol(speakerSymbolFor(monitor_.volume));
  slider_->setValue(monitor_.volume);
  slider_->setActive(active);
  percent_->setText(volumePercentText(monitor_.volume));
}

// Also connected directly to pendingWireStartChanged, so starting or ending a wire does not
// refresh labels, meters and connections.
void PhysicalOutputCardView::syncHighlights() {
  const std::optional<JackEndpoint> pending = vm_.pendingWireStart();
  for (int c = 0; c < rows_->count(); ++c) highlightIfWireStart(rows_->row(c).jack, pending);
}

// Null for a channel that has no row, as on the virtual card. The pointers stay valid only until a
// lower channel count removes their row.
JackPortView* PhysicalOutputCardView::jack(int channel) const {
  return channel >= 0 && channel < rows_->count() ? rows_->row(channel).jack : nullptr;
}
StudioText* PhysicalOutputCardView::channelLabelView(int channel) const {
  return channel >= 0 && channel < rows_->count() ? rows_->row(channel).label : nullptr;
}
LiveChannelMeter* PhysicalOutputCardView::meter(int channel) const {
  return channel >= 0 && channel < rows_->count() ? rows_->row(channel).meter : nullptr;
}

}  // namespace tandrel
