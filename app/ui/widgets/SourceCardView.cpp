/*
 * Builds the card of one source and keeps it in step with the source's record. The constructor
 * creates the fixed parts once; after that, and again on each setSource, syncRows fits the number
 * of channel rows and syncState then writes the record into the widgets. Clicks and slider edits
 * do not change the card's copy: they go to the view model, and the copy changes only when
 * setSource brings a new record. A change of the pending wire start takes a shorter path that
 * touches just the jack highlights.
 */
#include "widgets/SourceCardView.h"

#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "viewmodel/MeterTelemetryStore.h"
#include "widgets/CardParts.h"
#include "widgets/LayoutGeometry.h"
#include "widgets/Meters.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioPaint.h"
#include "widgets/StudioSymbols.h"
#include "widgets/StudioViewModel.h"

namespace tandrel {

// The 34-point icon of a source's kind: a microphone, the captured
// application's own icon (or a generic one), or the pass-through arrows.
class SourceKindIcon : public QWidget {
 public:
  // The fixed size matches the 34 by 34 box that paintEvent draws in; change both together.
  explicit SourceKindIcon(QWidget* parent) : QWidget(parent) { setFixedSize(34, 34); }

  // Keeps the image whatever the kind is, since paintEvent looks at it only for applications.
  // update() schedules the repaint, so several calls in a row can end in one paint.
  void setKind(SourceKind kind, std::optional<QImage> appIcon) {
    kind_ = kind;
    appIcon_ = std::move(appIcon);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(0, 0, 34, 34);
    switch (kind_) {
      case SourceKind::hardware:
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(StudioTheme::sourceAccent, 0.16));
        p.drawEllipse(box);
        drawStudioSymbol(p, box, QStringLiteral("mic.fill"), 14, StudioTheme::sourceAccent);
        break;
      case SourceKind::application:
        // Two ways to have no icon: no value at all, or an image that is null. Both fall through
        // to the generic symbol.
        if (appIcon_ && !appIcon_->isNull()) {
          // The clip rounds the corners of the image, so it has to be set before the image is
          // drawn.
          p.setClipPath(roundedPath(box, 7));
          // Scaled to device pixels to stay sharp on dense screens: at a ratio of 2 the image
          // becomes 68 by 68 and is drawn into the 34-point box.
          p.drawImage(box, appIcon_->scaled(QSize(34, 34) * devicePixelRatioF(), Qt::IgnoreAspectRatio,
                                            Qt::SmoothTransformation));
        } else {
          p.fillPath(roundedPath(box, 7), grey(0.24));
          drawStudioSymbol(p, box, QStringLiteral("app.fill"), 14, Qt::white);
        }
        break;
      case SourceKind::passThru:
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(StudioTheme::virtualOutAccent, 0.18));
        p.drawEllipse(box);
        drawStudioSymbol(p, box, QStringLiteral("arrow.triangle.2.circlepath"), 14, StudioTheme::virtualOutAccent,
                         QFont::DemiBold);
        break;
    }
  }

 private:
  SourceKind kind_ = SourceKind::hardware;
  std::optional<QImage> appIcon_;
};

namespace {

// Builds the whole look for one state, so a toggle replaces symbol, text and colours together. The
// text names the action while the sound is on and the state once it is muted.
StudioButtonLook muteAppLook(bool muted) {
  StudioButtonLook look;
  look.symbol = muted ? QStringLiteral("speaker.slash.fill") : QStringLiteral("speaker.wave.2");
  look.symbolPx = 10;
  look.text = muted ? QStringLiteral("App Output Muted") : QStringLiteral("Mute App Output");
  look.font = studioFont(10.5, QFont::Medium);
  look.content = muted ? StudioTheme::sourceAccent : grey(0.72);
  look.shape = StudioButtonLook::Shape::rounded;
  look.radius = 4;
  look.background = muted ? withAlpha(StudioTheme::sourceAccent, 0.2) : white(0.05);
  look.padH = 7;
  look.padV = 4;
  look.spacing = 5;
  look.leading = true;
  return look;
}

}  // namespace

// `channel` counts from zero and the text from one. Only the first two channels of a source with
// more than one get a side: a mono source reads "1", a stereo one "1 (L)" and "2 (R)", and the
// third channel of a larger one "3".
QString SourceCardView::channelLabel(std::int64_t channel, std::int64_t channels) {
  if (channels > 1 && channel == 0) return QStringLiteral("1 (L)");
  if (channels > 1 && channel == 1) return QStringLiteral("2 (R)");
  return QString::number(channel + 1);
}

// The records are copied in the initializer list, so isActive() and source_.id can already be used
// while the parts are being built.
SourceCardView::SourceCardView(StudioViewModel& vm, std::string deviceId, const SourceModel& source,
                               bool deviceEnabled, std::vector<WireModel> wires, JackHandlers handlers,
                               LayoutGeometryCollector* geometry, QWidget* parent)
    : CardFrame(parent),
      vm_(vm),
      deviceId_(std::move(deviceId)),
      source_(source),
      deviceEnabled_(deviceEnabled),
      wires_(std::move(wires)),
      handlers_(std::move(handlers)),
      geometry_(geometry) {
  setFixedWidth(cardWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header.
  header_ = new QWidget(this);
  auto* headerRow = makeHeaderLayout(header_, 7);
  headerRow->addWidget(new DotView(6, withAlpha(StudioTheme::sourceAccent, 0.85), header_));
  name_ = makeCardName(header_);
  headerRow->addWidget(name_, 1);
  led_ = new PowerLEDButton(source_.enabled, header_);
  headerRow->addWidget(led_);
  remove_ = makeRemoveButton(QStringLiteral("Remove Source"), QFont::Bold, grey(0.55), header_);
  headerRow->addWidget(remove_);
  column->addWidget(header_);
  addBand(header_, StudioTheme::cardHeaderBg);

  // Missing banner.
  banner_ = new LiveSourceMissingBanner(vm_.meterStore(), deviceId_, source_.id,
                                        source_.kind == SourceKind::application, isActive(), this);
  column->addWidget(banner_);

  // Kind icon beside the channel rows.
  auto* channelArea = new QWidget(this);
  auto* channelRow = new QHBoxLayout(channelArea);
  channelRow->setContentsMargins(8, 0, 0, 0);
  channelRow->setSpacing(8);
  kindIcon_ = new SourceKindIcon(channelArea);
  channelRow->addWidget(kindIcon_, 0, Qt::AlignVCenter);
  // Holds nothing but the channel rows, so syncRows can append to its layout without minding the
  // kind icon beside it.
  rowsBox_ = new QWidget(channelArea);
  auto* rowsColumn = new QVBoxLayout(rowsBox_);
  rowsColumn->setContentsMargins(0, 9, 6, 9);
  rowsColumn->setSpacing(5);
  channelRow->addWidget(rowsBox_, 1, Qt::AlignVCenter);
  column->addWidget(channelArea);

  QWidget* divider = makeDivider(this);
  column->addWidget(divider);
  addBand(divider, white(0.06));

  // Controls.
  auto* controls = new QWidget(this);
  auto* controlsColumn = new QVBoxLayout(controls);
  controlsColumn->setContentsMargins(10, 7, 10, 7);
  controlsColumn->setSpacing(6);
  muteApp_ = new StudioButton(muteAppLook(source_.muteWhenCapturing), controls);
  controlsColumn->addWidget(muteApp_);
  auto* volumeRow = new QHBoxLayout();
  volumeRow->setSpacing(6);
  speaker_ = new SymbolView(QStringLiteral("speaker.wave.2"), 10, grey(0.6), QSize(14, 14), controls);
  volumeRow->addWidget(speaker_);
  slider_ = new StudioVolumeSlider(controls);
  slider_->setAccent(grey(0.78));
  volumeRow->addWidget(slider_, 1);
  percent_ = new StudioText({}, studioMonoFont(10), grey(0.72), controls);
  // A fixed width keeps the slider from changing length as the number of digits changes.
  percent_->setFixedTextWidth(32);
  percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  volumeRow->addWidget(percent_);
  controlsColumn->addLayout(volumeRow);
  column->addWidget(controls);

  // The handlers read source_.id when clicked, not when connected, so they use the id of the
  // latest record. The function flips the value in the record it is given, and the LED follows
  // when setSource runs.
  connect(led_, &QAbstractButton::clicked, this, [this] {
    vm_.updateSource(source_.id, [](SourceModel& s) { s.enabled = !s.enabled; });
  });
  connect(remove_, &QAbstractButton::clicked, this, [this] { vm_.removeSource(source_.id); });
  connect(muteApp_, &QAbstractButton::clicked, this, [this] {
    vm_.updateSource(source_.id, [](SourceModel& s) { s.muteWhenCapturing = !s.muteWhenCapturing; });
  });
  connect(slider_, &StudioVolumeSlider::valueEdited, this,
          [this](float volume) { vm_.setSourceVolume(source_.id, volume); });
  // Only the highlights depend on the pending wire, so the full syncState is not needed here.
  connect(&vm_, &StudioViewModel::pendingWireStartChanged, this, &SourceCardView::syncHighlights);

  // Rows come first, because syncState fills in the rows it finds; a row added after it would have
  // an empty label and an unconnected jack.
  syncRows();
  syncState();
}

// All three members are replaced before either sync runs, because both read them: isActive()
// combines the device's flag with the source's, and connected() searches the new wires.
void SourceCardView::setSource(const SourceModel& source, bool deviceEnabled, const std::vector<WireModel>& wires) {
  source_ = source;
  deviceEnabled_ = deviceEnabled;
  wires_ = wires;
  syncRows();
  syncState();
}

// Both the node and the channel must match. With a single wire leaving channel 0 of this source,
// connected(0) is true and connected(1) is false; with no wires it is false for every channel.
bool SourceCardView::connected(std::int64_t channel) const {
  return std::any_of(wires_.begin(), wires_.end(), [&](const WireModel& w) {
    return w.srcNodeId == source_.id && w.srcChannel == channel;
  });
}

// Changes rows only at the end, so those that stay keep their widgets and their channel. Going
// from 2 rows to 4 keeps channels 0 and 1 and adds 2 and 3; when the count already fits, neither
// loop runs.
void SourceCardView::syncRows() {
  const int wanted = cardRowCount(source_.channels);
  // The cast is unchecked and relies on the constructor giving rowsBox_ a QVBoxLayout.
  auto* layout = static_cast<QVBoxLayout*>(rowsBox_->layout());
  while (int(rows_.size()) > wanted) {
    // Deleting the row widget also deletes its children, the label, meter and jack, and takes it
    // out of the layout. The entry has to go right after, as its pointers are now dangling.
    delete rows_.back().widget;
    rows_.pop_back();
  }
  while (int(rows_.size()) < wanted) {
    // The number of rows before the new one is added is also its channel: with two rows present,
    // the next is channel 2.
    const int ch = int(rows_.size());
    auto* row = new QWidget(rowsBox_);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    auto* label = new StudioText({}, studioMonoFont(10.5, QFont::Medium), grey(0.8), row);
    label->setFixedTextWidth(44);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(label);
    auto* meter = new LiveSourceChannelMeter(vm_.meterStore(), deviceId_, source_.id, ch, isActive(), row);
    line->addWidget(meter, 1);
    // The two false values are only a start; syncState sets the connection and the highlight.
    auto* jack = new JackPortView(JackEndpoint::Role::sourceOut(source_.id, ch), false, false,
                                  StudioTheme::sourceAccent, handlers_, row);
    // geometry_ is a QPointer, so a collector that has been destroyed arrives here as null.
    jack->setGeometryCollector(geometry_);
    line->addWidget(jack);
    layout->addWidget(row);
    // The values follow the order of the fields in Row: widget, label, meter, jack.
    rows_.push_back({row, label, meter, jack});
  }
}

void SourceCardView::syncState() {
  const bool active = isActive();
  name_->setText(QString::fromStdString(source_.displayName));
  name_->setToolTip(QString::fromStdString(source_.displayName));
  led_->setOn(source_.enabled);
  banner_->setIsApp(source_.kind == SourceKind::application);
  banner_->setActive(active);
  // The icon is looked up only for applications; other kinds pass an empty value, which also drops
  // an icon left from an earlier record.
  kindIcon_->setKind(source_.kind, source_.kind == SourceKind::application ? vm_.iconForBundleID(source_.bundleID)
                                                                           : std::nullopt);
  for (int ch = 0; ch < int(rows_.size()); ++ch) {
    Row& row = rows_[std::size_t(ch)];
    row.label->setText(channelLabel(ch, source_.channels));
    row.meter->setMeterEnabled(active);
    // The role is set again because it contains the source's id, which comes from the record.
    row.jack->setRole(JackEndpoint::Role::sourceOut(source_.id, ch));
    row.jack->setConnected(connected(ch));
  }
  // Runs after the loop, when the jacks have their current roles.
  syncHighlights();
  // Hidden for other kinds of source, though its look is still kept up to date below.
  muteApp_->setVisible(source_.kind == SourceKind::application);
  muteApp_->setLook(muteAppLook(source_.muteWhenCapturing));
  // A volume of 0.01 or less shows the crossed-out speaker, so a slider left just above zero
  // already looks silent. Only the symbol is rounded off this way: the slider gets the exact
  // volume.
  speaker_->setSymbol(source_.volume > 0.01f ? QStringLiteral("speaker.wave.2") : QStringLiteral("speaker.slash"));
  slider_->setValue(source_.volume);
  slider_->setActive(active);
  percent_->setText(volumePercentText(source_.volume));
}

// Reads the pending start once and applies it to all rows, so they agree on the same value. An
// empty value means that no wire is being started.
void SourceCardView::syncHighlights() {
  const std::optional<JackEndpoint> pending = vm_.pendingWireStart();
  for (const Row& row : rows_) highlightIfWireStart(row.jack, pending);
}

// The member pointer picks the part, so the three accessors share one lookup by channel.
JackPortView* SourceCardView::jack(int channel) const {
  return cardRowPart(rows_, channel, &Row::jack);
}
StudioText* SourceCardView::channelLabelView(int channel) const {
  return cardRowPart(rows_, channel, &Row::label);
}
LiveSourceChannelMeter* SourceCardView::meter(int channel) const {
  return cardRowPart(rows_, channel, &Row::meter);
}

}  // namespace tandrel
