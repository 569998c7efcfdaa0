/*
 * Holds two modal-style sheets: one sets up a built-in preset, the other saves the current device
 * as a preset. The setup sheet keeps its choices as device uids and plugin ids and looks them up
 * in the view model whenever it needs the objects, so they survive changes to the lists. Its
 * refreshes run in a chain: refreshPlugins rebuilds the candidates and calls refreshChain, which
 * rebuilds the chips and calls refreshFooter. create() then resolves the choices a last time,
 * hands them to the view model and closes the sheet.
 */
#include "pickers/PresetSheets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "pickers/PluginLists.h"
#include "viewmodel/RouterViewModel.h"
#include "widgets/PopUpPicker.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioScrollBars.h"
#include "widgets/StudioTheme.h"

namespace tandrel::pickers {
namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// A widget painted as a rounded rectangle, optionally outlined.
class CardPanel : public QWidget {
 public:
  CardPanel(QColor fill, double radius, QColor stroke = Qt::transparent, QWidget* parent = nullptr)
      : QWidget(parent), fill_(std::move(fill)), stroke_(std::move(stroke)), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    p.fillPath(path, fill_);
    // The default stroke is fully transparent, which leaves a plain filled panel.
    if (stroke_.alpha() > 0) {
      p.setPen(QPen(stroke_, 1));
      p.drawPath(path);
    }
  }

 private:
  QColor fill_;
  QColor stroke_;
  double radius_;
};

// A bar of one colour (header, footer, divider).
QWidget* bar(const QColor& colour, QWidget* parent) {
  auto* widget = new CardPanel(colour, 0, Qt::transparent, parent);
  return widget;
}

QWidget* divider(QWidget* parent) {
  auto* line = bar(black(0.6), parent);
  line->setFixedHeight(1);
  return line;
}

QComboBox* popUpPicker(QWidget* parent) {
  // The result is typed as QComboBox but is a PopUpPicker each time; refreshDevices relies on that
  // when it casts back.
  auto* box = new PopUpPicker(parent);
  box->setFont(studioFont(12));
  // Takes the width from a length of 16 characters instead of the longest entry, so a long device
  // name does not widen the sheet.
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  box->setMinimumContentsLength(16);
  box->setStyleSheet(QStringLiteral(
      "QComboBox { background: rgba(255,255,255,28); color: white; border: 1px solid rgba(255,255,255,38);"
      " border-radius: 5px; padding: 2px 8px; }"
      "QComboBox QAbstractItemView { background: rgb(40,41,44); color: white;"
      " selection-background-color: rgb(89,173,250); }"));
  applyStudioScrollBars(box);
  return box;
}

// A chain chip: position and name, and a close button, on a capsule.
class ChainChip : public QWidget {
 public:
  ChainChip(const QString& text, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(4);
    row->addWidget(textLabel(text, 10.5, QFont::DemiBold, Qt::white));
    // Made without a parent; adding it to the row gives it to the chip, which then owns it.
    close = new SymbolButton(QStringLiteral("xmark"), 8.5, Qt::white, QSize(11, 11), QFont::Bold);
    row->addWidget(close);
  }
  // Public so that refreshChain can connect to it and chipCloseButton can return it. It lives only
  // as long as the chip.
  SymbolButton* close;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const QRectF r(rect());
    // A radius of half the height makes the ends semicircles: a chip 20 high gets a radius of 10.
    path.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(path, withAlpha(StudioTheme::vstAccent, 0.55));
  }
};

}  // namespace

// ---- PresetSetupSheet --------------------------------------------------------------

PresetSetupSheet::PresetSetupSheet(RouterViewModel& vm, PresetGuideKind kind, PresentationFlag& isPresented,
                                   QWidget* parent)
    : SheetDialog(isPresented, StudioTheme::canvasBg, parent), vm_(vm), kind_(kind) {
  const QString title = qs(kind.displayTitle());
  const QString defaultName = qs(kind.defaultDeviceName());
  setFixedSize(580, 590);
  auto* sheet = new QVBoxLayout(this);
  sheet->setContentsMargins(0, 0, 0, 0);
  sheet->setSpacing(0);

  // Header bar.
  QWidget* header = bar(StudioTheme::chromeBg, this);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(14, 14, 14, 14);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  titles->addWidget(textLabel(title + QStringLiteral(" Preset Setup"), 15.5, QFont::Bold, Qt::white));
  titles->addWidget(textLabel(
      QStringLiteral("Configure default mic routing, call audio capture, and optional plugins"), 11, QFont::Normal,
      grey(0.62)));
  headerRow->addLayout(titles);
  headerRow->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), header);
  styleDefaultButton(cancel_);
  headerRow->addWidget(cancel_);
  sheet->addWidget(header);
  sheet->addWidget(divider(this));

  // The two cards.
  auto* content = new QWidget();
  auto* cards = new QVBoxLayout(content);
  cards->setContentsMargins(14, 14, 14, 14);
  cards->setSpacing(14);
  // Appends a card to the column and hands back its layout through body, so the cards stand in the
  // order of the calls.
  auto makeCard = [&](QVBoxLayout*& body) {
    auto* card = new CardPanel(StudioTheme::cardBg, 8, white(0.08), content);
    body = new QVBoxLayout(card);
    body->setContentsMargins(12, 12, 12, 12);
    body->setSpacing(10);
    cards->addWidget(card);
  };

  QVBoxLayout* sources = nullptr;
  makeCard(sources);
  sources->addWidget(textLabel(QStringLiteral("1. Sources & Monitoring"), 12, QFont::Bold, StudioTheme::sourceAccent));
  // Adds its row to the end of the sources card, so the order of the calls and of the checkbox
  // between them is the order on screen.
  auto pickerRow = [&](const QString& label, QComboBox*& box) {
    auto* row = new QHBoxLayout();
    QLabel* caption = textLabel(label, 11.5, QFont::Normal, grey(0.85));
    caption->setFixedWidth(145);
    row->addWidget(caption);
    box = popUpPicker(content);
    row->addWidget(box, 1);
    sources->addLayout(row);
  };
  pickerRow(QStringLiteral("Microphone Input"), mic_);
  capture_ = new QCheckBox(QStringLiteral("Add ") + title + QStringLiteral(" playback capture source"), content);
  capture_->setFont(studioFont(11.5));
  // The toggled handler is connected further down, so this tick does not reach captureAppAudio_.
  // The member's initial value has to agree with it.
  capture_->setChecked(true);
  capture_->setStyleSheet(QStringLiteral("QCheckBox { color: %1; }").arg(grey(0.88).name()));
  sources->addWidget(capture_);
  pickerRow(QStringLiteral("Headphone / Monitor"), monitor_);
  QLabel* explanation = textLabel(QStringLiteral("Your mic feeds ") + defaultName + QStringLiteral(" Virtual Out -> ") +
                                      title + QStringLiteral(" Microphone. If a monitor is chosen, captured ") + title +
                                      QStringLiteral(" playback routes only to your headphones (preventing caller echo)."),
                                  10.5, QFont::Normal, grey(0.58));
  explanation->setWordWrap(true);
  sources->addWidget(explanation);

  QVBoxLayout* processing = nullptr;
  makeCard(processing);
  auto* processingHeader = new QHBoxLayout();
  processingHeader->addWidget(
      textLabel(QStringLiteral("2. Default Plugin Processing"), 12, QFont::Bold, StudioTheme::vstAccent));
  processingHeader->addStretch(1);
  pluginMode_ = new SegmentedControl({QStringLiteral("Use Plugins"), QStringLiteral("Run Without Plugins")}, content);
  pluginMode_->setFixedWidth(280);
  processingHeader->addWidget(pluginMode_);
  processing->addLayout(processingHeader);

  // Shown in turn with directNote_: refreshChain makes one of the two visible, depending on
  // usePlugins_.
  pluginSection_ = new QWidget(content);
  auto* section = new QVBoxLayout(pluginSection_);
  section->setContentsMargins(0, 0, 0, 0);
  section->setSpacing(10);
  chain_ = new QWidget(pluginSection_);
  auto* chainColumn = new QVBoxLayout(chain_);
  chainColumn->setContentsMargins(0, 0, 0, 0);
  chainColumn->setSpacing(4);
  chainTitle_ = textLabel(QString(), 10.5, QFont::Medium, grey(0.65));
  chainColumn->addWidget(chainTitle_);
  auto* chips = new QWidget();
  chipRow_ = new QHBoxLayout(chips);
  chipRow_->setContentsMargins(0, 0, 0, 0);
  chipRow_->setSpacing(6);
  // The stretch must stay last so that the chips gather on the left; refreshChain inserts them in
  // front of it.
  chipRow_->addStretch(1);
  auto* chipArea = scrollArea(chips, Qt::ScrollBarAlwaysOff, Qt::ScrollBarAlwaysOff);
  chipArea->setFixedHeight(24);
  chainColumn->addWidget(chipArea);
  section->addWidget(chain_);

  auto* searchRow = new QHBoxLayout();
  searchRow->setSpacing(8);
  search_ = textField(QStringLiteral("Search plugins to enable by default..."), pluginSection_);
  searchRow->addWidget(search_, 1);
  eqDyn_ = new QPushButton(QStringLiteral("EQ / Dyn"), pluginSection_);
  eqDyn_->setCheckable(true);
  // Push buttons in a dialog are auto-default, and Return in the search field could otherwise
  // press this one and flip the filter.
  eqDyn_->setAutoDefault(false);
  eqDyn_->setFont(studioFont(11, QFont::Medium));
  eqDyn_->setCursor(Qt::PointingHandCursor);
  eqDyn_->setStyleSheet(QStringLiteral(
      "QPushButton { background: rgba(255,255,255,30); color: rgb(235,235,235); border: 1px solid rgba(255,255,255,36);"
      " border-radius: 5px; padding: 2px 9px; }"
      "QPushButton:checked { background: %1; color: white; border: 1px solid %1; }")
                            .arg(StudioTheme::sourceAccent.name()));
  searchRow->addWidget(eqDyn_);
  section->addLayout(searchRow);

  list_ = new PaintedList(36, 0, QMargins(10, 4, 10, 4));
  // The list has no widget per row. It calls back with an index into candidates_, so its row count
  // has to match that vector.
  list_->paintRow = [this](QPainter& p, const QRect& r, int i) { paintPluginRow(p, r, i); };
  auto* listPanel = new CardPanel(black(0.28), 6, Qt::transparent, pluginSection_);
  auto* listLayout = new QVBoxLayout(listPanel);
  listLayout->setContentsMargins(0, 0, 0, 0);
  listLayout->addWidget(scrollArea(list_, Qt::ScrollBarAsNeeded));
  listPanel->setFixedHeight(195);
  section->addWidget(listPanel);
  processing->addWidget(pluginSection_);

  directNote_ = new CardPanel(withAlpha(StudioTheme::virtualOutAccent, 0.1), 6, Qt::transparent, content);
  auto* note = new QHBoxLayout(directNote_);
  note->setContentsMargins(10, 10, 10, 10);
  note->setSpacing(8);
  note->addWidget(new SymbolView(QStringLiteral("bolt.horizontal.fill"), 13, StudioTheme::virtualOutAccent,
                                 QSize(16, 16)),
                  0, Qt::AlignVCenter);
  QLabel* noteText = textLabel(QStringLiteral("Direct bypass mode: wires your microphone straight to the ") +
                                   defaultName + QStringLiteral(" virtual output with zero plugin inserts."),
                               11.2, QFont::Normal, grey(0.78));
  noteText->setWordWrap(true);
  note->addWidget(noteText, 1);
  processing->addWidget(directNote_);
  cards->addStretch(1);
  sheet->addWidget(scrollArea(content, Qt::ScrollBarAlwaysOn), 1);
  sheet->addWidget(divider(this));

  // Footer bar.
  QWidget* footer = bar(StudioTheme::chromeBg, this);
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(14, 14, 14, 14);
  hint_ = textLabel(QString(), 10.5, QFont::Normal, grey(0.6));
  footerRow->addWidget(hint_);
  footerRow->addStretch(1);
  create_ = new QPushButton(QStringLiteral("Create ") + title + QStringLiteral(" Patch"), footer);
  styleProminentButton(create_, StudioTheme::sourceAccent);
  footerRow->addWidget(create_);
  sheet->addWidget(footer);

  // Behaviour.
  connect(cancel_, &QPushButton::clicked, this, [this] { dismiss(); });
  connect(create_, &QPushButton::clicked, this, [this] { create(); });
  // activated fires only when the user picks an entry, not when code changes the box. With
  // currentIndexChanged, the clear() in refreshDevices would overwrite the stored uid. The "None"
  // entry stores an empty uid.
  connect(mic_, &QComboBox::activated, this, [this](int index) {
    selectedMicUID_ = mic_->itemData(index).toString();
  });
  connect(monitor_, &QComboBox::activated, this, [this](int index) {
    selectedMonitorUID_ = monitor_->itemData(index).toString();
  });
  connect(capture_, &QCheckBox::toggled, this, [this](bool on) { captureAppAudio_ = on; });
  connect(pluginMode_, &SegmentedControl::currentIndexChanged, this, [this](int index) {
    // Index 0 is "Use Plugins", by the order of the labels given to the control. Switching away
    // leaves selectedPluginIDs_ alone, so switching back brings the same chain up again.
    usePlugins_ = index == 0;
    refreshChain();
  });
  connect(search_, &QLineEdit::textChanged, this, [this] { refreshPlugins(); });
  connect(eqDyn_, &QPushButton::toggled, this, [this] { refreshPlugins(); });
  connect(list_, &PaintedList::rowClicked, this, [this](int index) {
    // The index is checked before use, and the sign first, because a negative value cast to size_t
    // would become huge.
    if (index < 0 || std::size_t(index) >= candidates_.size()) return;
    toggleChainSelection(selectedPluginIDs_, candidates_[std::size_t(index)].id());
    refreshChain();
  });
  // Devices and plugins can come or go while the sheet is open, so both lists are filled again on
  // change.
  connect(&vm_, &RouterViewModel::audioDevicesChanged, this, [this] { refreshDevices(); });
  connect(&vm_, &RouterViewModel::vst3PluginsChanged, this, [this] { refreshPlugins(); });

  // Fills the boxes for the first time. refreshPlugins also sets up the chain, the visible section
  // and the footer, so no further call is needed.
  refreshDevices();
  refreshPlugins();
}

// Looked up afresh on each call. A plugin that has left the view model's list drops out of the
// result while its id stays selected, and it returns to its place if the plugin does.
std::vector<VST3PluginDTO> PresetSetupSheet::selectedPluginObjects() const {
  return resolveChain(selectedPluginIDs_, vm_.vst3Plugins());
}

// Gives nullptr for an index outside the chain. The button belongs to the current chips, which the
// next refreshChain replaces, so callers should not hold on to it.
QAbstractButton* PresetSetupSheet::chipCloseButton(int index) const {
  if (index < 0 || std::size_t(index) >= chips_.size()) return nullptr;
  // The cast is valid because refreshChain puts nothing but ChainChip objects into chips_.
  return static_cast<ChainChip*>(chips_[std::size_t(index)])->close;
}

void PresetSetupSheet::showEvent(QShowEvent* event) {
  SheetDialog::showEvent(event);
  // The default microphone is chosen on the first showing only; otherwise a later choice of "None"
  // would be undone when the sheet is shown again.
  if (shownOnce_) return;
  shownOnce_ = true;
  // Takes the first device with input channels, unless a microphone is already chosen. If there is
  // none at this moment, the choice stays "None", even when a device appears later.
  if (selectedMicUID_.isEmpty()) {
    for (const AudioDeviceDTO& device : vm_.audioDevices()) {
      if (device.inputChannels > 0) {
        selectedMicUID_ = QString::fromStdString(device.uid);
        break;
      }
    }
    // The uid was set in code, so the box has to be filled again to show it.
    refreshDevices();
  }
}

void PresetSetupSheet::refreshDevices() {
  // Each device reads "<name> (<channels> ch)"; a name too long for the
  // list gives way and its channel count stays.
  auto fill = [](PopUpPicker* box, const QString& none, const QString& chosen,
                 const std::vector<AudioDeviceDTO>& devices, bool inputs) {
    // The "None" entry carries an empty uid, so an empty choice finds row 0 in the search below.
    box->clear();
    box->addItem(none, QString());
    for (const AudioDeviceDTO& device : devices) {
      const std::int64_t channels = inputs ? device.inputChannels : device.outputChannels;
      // Leaves out devices with no channels in the wanted direction, so an output-only device is
      // not offered as a microphone. The entry for a device "Desk" with 2 inputs reads "Desk (2
      // ch)".
      if (channels <= 0) continue;
      box->addItem(QString::fromStdString(device.name),
                   QStringLiteral(" (") + QString::number(channels) + QStringLiteral(" ch)"),
                   QString::fromStdString(device.uid));
    }
    // A uid that has left the list shows no item.
    box->setCurrentIndex(box->findData(chosen));
  };
  // The stored uids are only read here. A device that is unplugged and comes back is therefore
  // selected again at the next refresh.
  fill(static_cast<PopUpPicker*>(mic_), QStringLiteral("None (Add Later)"), selectedMicUID_, vm_.audioDevices(), true);
  fill(static_cast<PopUpPicker*>(monitor_), QStringLiteral("None (Use App Default Output)"), selectedMonitorUID_,
       vm_.audioDevices(), false);
}

void PresetSetupSheet::refreshPlugins() {
  // The filter and search narrow only what the list offers; plugins already selected stay in the
  // chain even when they no longer match. The candidates are replaced before the row count, since
  // painting and clicks use the count to index them.
  candidates_ = wizardCandidatePlugins(vm_.vst3Plugins(), eqDyn_->isChecked(), search_->text());
  list_->setRowCount(int(candidates_.size()));
  refreshChain();
}

// Rebuilds all that depends on the selection or on usePlugins_. Every handler that changes either
// of them has to end here, or the chips, ticks and footer go out of date.
void PresetSetupSheet::refreshChain() {
  const std::vector<VST3PluginDTO> chain = selectedPluginObjects();
  pluginSection_->setVisible(usePlugins_);
  directNote_->setVisible(!usePlugins_);
  chain_->setVisible(!chain.empty());
  chainTitle_->setText(QStringLiteral("Chain order (%1 selected):").arg(qlonglong(chain.size())));
  for (QWidget* chip : chips_) {
    chipRow_->removeWidget(chip);
    chip->hide();
    // This can run inside the click of a chip's own close button, so the chip must outlive the
    // signal and is deleted later from the event loop. It is hidden and taken out of the row now
    // because it would otherwise stay visible until then.
    chip->deleteLater();
  }
  chips_.clear();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto* chip = new ChainChip(QString::number(i + 1) + QStringLiteral(". ") + QString::fromStdString(chain[i].name),
                               chipRow_->parentWidget());
    // Copied into the handler because chain is local. The id also stays right when positions
    // shift, which an index would not.
    const std::string id = chain[i].id();
    connect(chip->close, &QAbstractButton::clicked, this, [this, id] {
      std::erase(selectedPluginIDs_, id);
      refreshChain();
    });
    // Inserting at i keeps the chips in chain order and the stretch behind them: two chips take
    // places 0 and 1 and the stretch moves to 2.
    chipRow_->insertWidget(int(i), chip);
    chips_.push_back(chip);
  }
  // The ticks are drawn from selectedPluginIDs_, so a changed selection needs a repaint even
  // though the rows are the same.
  list_->update();
  refreshFooter();
}

void PresetSetupSheet::refreshFooter() {
  // Counts the plugins found, not the ids. If each selected plugin has left the list, the button
  // is disabled although ids remain.
  const bool disabled = usePlugins_ && selectedPluginObjects().empty();
  create_->setEnabled(!disabled);
  hint_->setText(disabled ? QStringLiteral("Select at least 1 plugin above, or switch to Run Without Plugins.")
                          : QStringLiteral("Creates a new Tandrel virtual bus with quick setup notes."));
}

void PresetSetupSheet::create() {
  if (!create_->isEnabled()) return;
  std::optional<AudioDeviceDTO> mic;
  std::optional<AudioDeviceDTO> output;
  // Looks the uid up in the current device list, with the same channel condition as the box. A
  // device that has gone since it was chosen leaves mic empty, and the preset is applied without
  // one.
  if (!selectedMicUID_.isEmpty()) {
    for (const AudioDeviceDTO& device : vm_.audioDevices()) {
      if (device.inputChannels > 0 && QString::fromStdString(device.uid) == selectedMicUID_) {
        mic = device;
        break;
      }
    }
  }
  if (!selectedMonitorUID_.isEmpty()) {
    for (const AudioDeviceDTO& device : vm_.audioDevices()) {
      if (device.outputChannels > 0 && QString::fromStdString(device.uid) == selectedMonitorUID_) {
        output = device;
        break;
      }
    }
  }
  // A chain picked earlier is ignored when the sheet is set to run without plugins.
  const std::vector<VST3PluginDTO> plugins = usePlugins_ ? selectedPluginObjects() : std::vector<VST3PluginDTO>{};
  vm_.applyBuiltInPreset(kind_, mic, output, captureAppAudio_, plugins);
  dismiss();
}

void PresetSetupSheet::paintPluginRow(QPainter& p, const QRect& r, int index) const {
  // The index is not checked here; it relies on refreshPlugins keeping the list's row count equal
  // to candidates_.size().
  const VST3PluginDTO& plugin = candidates_[std::size_t(index)];
  const bool ticked =
      std::find(selectedPluginIDs_.begin(), selectedPluginIDs_.end(), plugin.id()) != selectedPluginIDs_.end();
  const QRectF box(r.left(), r.center().y() - 8, 16, 16);
  drawPickerSymbol(p, box, ticked ? QStringLiteral("checkmark.square.fill") : QStringLiteral("square"), 14,
                   ticked ? StudioTheme::vstAccent : grey(0.48));
  const QFont nameFont = studioFont(12, QFont::Medium);
  const QFont detailFont = studioFont(10);
  const double nameHeight = QFontMetricsF(nameFont).height();
  const double detailHeight = QFontMetricsF(detailFont).height();
  const double left = box.right() + 8;
  const double width = r.right() - left;
  // Centres the two text lines and the 1 pixel gap between them as one block. With heights of 15
  // and 12 the block is 28 tall and starts 14 above the middle of the row.
  const double top = r.center().y() - (nameHeight + 1 + detailHeight) / 2;
  p.setFont(nameFont);
  p.setPen(Qt::white);
  p.drawText(QRectF(left, top, width, nameHeight), int(Qt::AlignLeft | Qt::AlignVCenter),
             QFontMetricsF(nameFont).elidedText(QString::fromStdString(plugin.name), Qt::ElideRight, width));
  p.setFont(detailFont);
  p.setPen(grey(0.55));
  const QString detail = wizardVendorLabel(plugin) + QStringLiteral(" \u2022 ") + QString::fromStdString(plugin.category);
  p.drawText(QRectF(left, top + nameHeight + 1, width, detailHeight), int(Qt::AlignLeft | Qt::AlignVCenter),
             QFontMetricsF(detailFont).elidedText(detail, Qt::ElideRight, width));
}

// ---- SavePresetSheet ----------------------------------------------------------------

SavePresetSheet::SavePresetSheet(RouterViewModel& vm, PresentationFlag& isPresented, QWidget* parent)
    : SheetDialog(isPresented, StudioTheme::chromeBg, parent), vm_(vm) {
  setFixedWidth(390);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(14);
  // The sheet's size follows the layout, so it fits the wrapped description and cannot be resized
  // by hand.
  column->setSizeConstraint(QLayout::SetFixedSize);
  column->addWidget(textLabel(QStringLiteral("Save Current Tandrel as Preset"), 14.5, QFont::Bold, Qt::white));
  QLabel* description = textLabel(QStringLiteral("Saves sources, loaded plugins & parameter states, outputs, and all "
                                                 "wire connections into the Presets dropdown."),
                                  11, QFont::Normal, grey(0.65));
  description->setWordWrap(true);
  // The sheet's width less the two margins of 18, which is 354. A fixed width settles where the
  // text wraps and so how tall the sheet becomes.
  description->setFixedWidth(390 - 36);
  column->addWidget(description);
  name_ = textField(QStringLiteral("Preset Name"), this);
  column->addWidget(name_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  styleDefaultButton(cancel_);
  save_ = new QPushButton(QStringLiteral("Save Preset"), this);
  styleProminentButton(save_, StudioTheme::sourceAccent);
  // Return presses "Save Preset" (while it is enabled); Escape cancels.
  save_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  column->addLayout(buttons);

  // A name of only spaces counts as empty for the button, but the text is passed on as typed,
  // without trimming.
  connect(name_, &QLineEdit::textChanged, this,
          [this](const QString& text) { save_->setEnabled(!text.trimmed().isEmpty()); });
  connect(cancel_, &QPushButton::clicked, this, [this] { dismiss(); });
  connect(save_, &QPushButton::clicked, this, [this] {
    if (!save_->isEnabled()) return;
    vm_.saveCurrentDeviceAsPreset(name_->text().toStdString());
    dismiss();
  });
}

void SavePresetSheet::showEvent(QShowEvent* event) {
  SheetDialog::showEvent(event);
  const std::optional<VirtualDeviceModel> device = vm_.selectedDevice();
  // Runs at each showing, so a name typed earlier and then cancelled is replaced by that of the
  // device now selected.
  name_->setText(device ? QString::fromStdString(device->name) : QStringLiteral("Custom Patch"));
  // Set directly because textChanged is not emitted when the new text equals the old one, for
  // instance when an empty name goes into the still empty field.
  save_->setEnabled(!name_->text().trimmed().isEmpty());
  name_->setFocus();
  // With the whole suggestion selected, the first key typed replaces it.
  name_->selectAll();
}

}  // namespace tandrel::pickers
