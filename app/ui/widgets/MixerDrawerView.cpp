/*
 * Builds the drawer for one mixer: a header, four linkable pairs of channel strips and a master
 * strip with two live meters. The constructor creates the widgets once, and syncState() then
 * copies the held model into them. User actions go to the view model under the current mixer's id
 * and change nothing in the drawer directly; new values appear when setMixer() brings in an
 * updated model. Meter levels take a separate path, through the meter store.
 */
#include "widgets/MixerDrawerView.h"

#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "widgets/CardParts.h"
#include "widgets/Meters.h"
#include "widgets/MixerControls.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioViewModel.h"

namespace tandrel {
namespace {

// Looks are built whole from the state, so syncState() can replace one without undoing the
// previous state's colours.
StudioButtonLook drawerBypassLook(bool bypassed) {
  StudioButtonLook look;
  look.dotSize = 5.5;
  look.dotColour = bypassed ? grey(0.45) : StudioTheme::mixerAccent;
  look.text = bypassed ? QStringLiteral("Bypassed") : QStringLiteral("Active");
  look.font = studioFont(11, QFont::Medium);
  look.content = bypassed ? grey(0.65) : StudioTheme::mixerAccent;
  look.shape = StudioButtonLook::Shape::rounded;
  look.radius = 5;
  look.background = bypassed ? white(0.06) : withAlpha(StudioTheme::mixerAccent, 0.18);
  look.padH = 9;
  look.padV = 4;
  look.spacing = 5;
  return look;
}

StudioButtonLook linkLook(int pair, bool linked) {
  StudioButtonLook look;
  look.symbol = linked ? QStringLiteral("link") : QStringLiteral("link.badge.plus");
  look.symbolPx = 9.5;
  look.symbolWeight = QFont::DemiBold;
  // Pairs count from 0 and channels are shown from 1, so pair 1 reads "3-4 Link".
  look.text = QStringLiteral("%1-%2 Link").arg(2 * pair + 1).arg(2 * pair + 2);
  look.font = studioMonoFont(9.5, QFont::DemiBold);
  look.content = linked ? StudioTheme::mixerAccent : grey(0.65);
  look.shape = StudioButtonLook::Shape::rounded;
  look.radius = 4;
  look.background = linked ? withAlpha(StudioTheme::mixerAccent, 0.24) : white(0.06);
  look.outline = linked ? withAlpha(StudioTheme::mixerAccent, 0.65) : white(0.08);
  look.outlineWidth = 0.8;
  look.padV = 3;
  look.spacing = 4;
  return look;
}

StudioButtonLook muteLook(bool muted) {
  StudioButtonLook look;
  look.text = QStringLiteral("M");
  look.font = studioMonoFont(9, QFont::Bold);
  look.content = muted ? QColor(Qt::white) : grey(0.65);
  look.shape = StudioButtonLook::Shape::rounded;
  look.radius = 3;
  look.background = muted ? srgb(0.88, 0.28, 0.28) : white(0.08);
  // A fixed size keeps the strip's top row from shifting when the state changes.
  look.fixedSize = QSizeF(18, 15);
  return look;
}

// The row of strips scrolls sideways only: an ordinary vertical wheel
// turns it as a sideways one would.
class StripRowArea : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;

 protected:
  // Turns the wheel only if the movement is purely vertical, the row is wider than the view and
  // there is nothing to scroll vertically. Every other event, including a real sideways one, gets
  // the normal handling.
  void wheelEvent(QWheelEvent* event) override {
    const QPoint angle = event->angleDelta();
    const bool upright = angle.y() != 0 && angle.x() == 0;
    const bool sideways = horizontalScrollBar()->maximum() > horizontalScrollBar()->minimum();
    if (upright && sideways && verticalScrollBar()->maximum() == verticalScrollBar()->minimum()) {
      // Transposing swaps the axes, so an angle of (0, 120) becomes (120, 0). Both the pixel and
      // the angle delta are swapped, keeping the two consistent for devices that report both.
      QWheelEvent turned(event->position(), event->globalPosition(), event->pixelDelta().transposed(),
                         angle.transposed(), event->buttons(), event->modifiers(), event->phase(), event->inverted(),
                         event->source(), event->pointingDevice());
      QCoreApplication::sendEvent(horizontalScrollBar(), &turned);
      // Passes on the scroll bar's answer, so a wheel step it does not use can still reach the
      // parent widgets.
      event->setAccepted(turned.isAccepted());
      return;
    }
    QScrollArea::wheelEvent(event);
  }
};

// Passing w to the layout's constructor installs the layout on it, so w must not have one yet.
QVBoxLayout* column(QWidget* w, int spacing, QMargins margins) {
  auto* layout = new QVBoxLayout(w);
  layout->setSpacing(spacing);
  layout->setContentsMargins(margins);
  return layout;
}

}  // namespace

MixerDrawerView::MixerDrawerView(StudioViewModel& vm, const VirtualDeviceModel& device, const MixerNodeModel& mixer,
                                 QWidget* parent)
    : CardFrame(parent), vm_(vm), device_(device), mixer_(mixer) {
  setCornerRadius(0);
  setOutline(Qt::transparent, 0);
  // The negative y offset throws the shadow upwards, over what lies above the drawer.
  setShadow({black(0.55), 14, {0, -4}});
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* stack = column(this, 0, {});

  QWidget* accentLine = makeDivider(this);
  stack->addWidget(accentLine);
  addBand(accentLine, withAlpha(StudioTheme::mixerAccent, 0.45));

  auto* header = new QWidget(this);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(14, 8, 14, 8);
  headerRow->setSpacing(10);
  auto* title = new QHBoxLayout();
  title->setSpacing(6);
  title->addWidget(new DotView(7, StudioTheme::mixerAccent, header));
  name_ = new StudioText({}, studioFont(12.5, QFont::DemiBold), grey(0.95), header);
  title->addWidget(name_);
  title->addWidget(new StudioText(QStringLiteral("8×2 Internal Mixer"), studioFont(11), grey(0.55), header));
  headerRow->addLayout(title);
  headerRow->addStretch(1);
  bypass_ = new StudioButton(drawerBypassLook(mixer_.bypassed), header);
  headerRow->addWidget(bypass_);
  StudioButtonLook closeLook;
  closeLook.symbol = QStringLiteral("xmark.circle.fill");
  closeLook.symbolPx = 15;
  closeLook.content = grey(0.55);
  closeLook.fixedSize = QSizeF(18, 18);
  close_ = new StudioButton(closeLook, header);
  close_->setToolTip(QStringLiteral("Close Mixer Drawer"));
  headerRow->addWidget(close_);
  stack->addWidget(header);
  addBand(header, srgb(0.125, 0.125, 0.142));

  QWidget* divider = makeDivider(this);
  stack->addWidget(divider);
  addBand(divider, white(0.06));

  scroll_ = new StripRowArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content keeps its own size, fixed by its layout below, instead of being squeezed into the
  // viewport. That is what gives the horizontal bar a range; the bar is hidden but still does the
  // scrolling.
  scroll_->setWidgetResizable(false);
  // The strip row's own body colour, whatever the surrounding palette.
  QPalette body = scroll_->viewport()->palette();
  body.setColor(QPalette::Window, srgb(0.105, 0.105, 0.118));
  scroll_->viewport()->setPalette(body);
  scroll_->viewport()->setAutoFillBackground(true);
  auto* content = new QWidget();
  content->setAutoFillBackground(false);
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(10);
  row->setSizeConstraint(QLayout::SetFixedSize);
  for (int p = 0; p < 4; ++p) {
    Pair& pair = pairs_[std::size_t(p)];
    pair.panel = new StudioPanel(srgb(0.142, 0.142, 0.16), 7, content);
    auto* groupColumn = column(pair.panel, 6, {6, 6, 6, 6});
    // Links and mutes start in the off look and the name and dB texts start empty, as syncState()
    // fills them in at the end of the constructor.
    pair.link = new StudioButton(linkLook(p, false), pair.panel);
    pair.link->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    pair.link->setToolTip(QStringLiteral("Stereo-link channels %1 & %2 (sets Pan L/R & tracks faders)")
                              .arg(2 * p + 1)
                              .arg(2 * p + 2));
    // The lambda captures the pair index by value but reads mixer_.id at the click, so after
    // setMixer() the same connection addresses the new mixer. The other handlers rely on this too.
    connect(pair.link, &QAbstractButton::clicked, this, [this, p] { vm_.toggleMixerStereoLink(mixer_.id, p); });
    groupColumn->addWidget(pair.link);
    auto* strips = new QHBoxLayout();
    strips->setSpacing(6);
    strips->addWidget(channelStrip(2 * p, pair.panel));
    strips->addWidget(channelStrip(2 * p + 1, pair.panel));
    groupColumn->addLayout(strips);
    // Bottom alignment stands the pairs and the taller master strip on one base line.
    row->addWidget(pair.panel, 0, Qt::AlignBottom);
  }
  row->addWidget(masterStrip(content), 0, Qt::AlignBottom);
  scroll_->setWidget(content);
  // Measured only after all strips are in the row. Matching the content's height leaves no
  // vertical range, which StripRowArea needs before it turns the wheel.
  scroll_->setFixedHeight(content->sizeHint().height());
  stack->addWidget(scroll_);
  addBand(scroll_, srgb(0.105, 0.105, 0.118));

  connect(bypass_, &QAbstractButton::clicked, this, [this] { vm_.toggleMixerBypass(mixer_.id); });
  // Closing just clears the selection in the view model; the drawer does not hide itself here.
  connect(close_, &QAbstractButton::clicked, this, [this] { vm_.setSelectedMixerId(std::nullopt); });
  // Must come last, since it uses the strips, pairs, master controls and meters created above.
  syncState();
}

// A scroll area limits its own size hint, so the full row width is taken from the content. This is
// a preference only: in a narrower space the row scrolls.
QSize MixerDrawerView::sizeHint() const {
  QSize hint = CardFrame::sizeHint();
  if (scroll_->widget()) hint.setWidth(std::max(hint.width(), scroll_->widget()->sizeHint().width()));
  return hint;
}

// Fills strips_[chIdx] as well as returning the panel, because syncState() later reaches the
// controls through that array. The index runs from 0 to 7: pair 2 makes strips 4 and 5, shown as 5
// and 6.
QWidget* MixerDrawerView::channelStrip(int chIdx, QWidget* parent) {
  Strip& strip = strips_[std::size_t(chIdx)];
  strip.panel = new StudioPanel(srgb(0.112, 0.112, 0.125), 5, parent);
  // Less the 4 px margins on both sides, this leaves 56 px, the width the pan slider's size hint
  // asks for.
  strip.panel->setFixedWidth(64);
  auto* stripColumn = column(strip.panel, 5, {4, 5, 4, 5});
  auto* top = new QHBoxLayout();
  top->setSpacing(4);
  strip.number = new StudioText(QString::number(chIdx + 1), studioMonoFont(10.5, QFont::Bold), grey(0.92), strip.panel);
  top->addWidget(strip.number);
  top->addStretch(1);
  strip.mute = new StudioButton(muteLook(false), strip.panel);
  strip.mute->setToolTip(QStringLiteral("Mute Input %1").arg(chIdx + 1));
  top->addWidget(strip.mute);
  stripColumn->addLayout(top);
  strip.pan = new MixerPanSlider(strip.panel);
  stripColumn->addWidget(strip.pan);
  strip.fader = new MixerVerticalFader(88, strip.panel);
  stripColumn->addWidget(strip.fader, 0, Qt::AlignHCenter);
  strip.db = new StudioText({}, studioMonoFont(8.5), grey(0.72), strip.panel);
  stripColumn->addWidget(strip.db, 0, Qt::AlignHCenter);

  connect(strip.mute, &QAbstractButton::clicked, this, [this, chIdx] { vm_.toggleMixerChannelMute(mixer_.id, chIdx); });
  connect(strip.pan, &MixerPanSlider::changed, this,
          [this, chIdx](float pan) { vm_.updateMixerChannelPan(mixer_.id, chIdx, pan); });
  connect(strip.fader, &MixerVerticalFader::changed, this,
          [this, chIdx](float fader) { vm_.updateMixerChannelFader(mixer_.id, chIdx, fader); });
  return strip.panel;
}

QWidget* MixerDrawerView::masterStrip(QWidget* parent) {
  auto* panel = new StudioPanel(srgb(0.132, 0.15, 0.152), 7, parent);
  panel->setOutline(withAlpha(StudioTheme::virtualOutAccent, 0.35), 1);
  auto* masterColumn = column(panel, 6, {10, 8, 10, 8});
  auto* title = new StudioText(QStringLiteral("MASTER"), studioMonoFont(9.5, QFont::Bold), StudioTheme::virtualOutAccent,
                               panel);
  auto* titleBox = new QWidget(panel);
  auto* titleLayout = column(titleBox, 0, {0, 3, 0, 3});
  titleLayout->addWidget(title, 0, Qt::AlignHCenter);
  masterColumn->addWidget(titleBox, 0, Qt::AlignHCenter);

  auto* body = new QHBoxLayout();
  body->setSpacing(8);
  auto* faderColumn = new QVBoxLayout();
  faderColumn->setSpacing(6);
  masterFader_ = new MixerVerticalFader(112, panel);
  masterFader_->setAccent(StudioTheme::virtualOutAccent);
  faderColumn->addWidget(masterFader_, 0, Qt::AlignHCenter);
  masterDb_ = new StudioText({}, studioMonoFont(9, QFont::Medium), grey(0.82), panel);
  faderColumn->addWidget(masterDb_, 0, Qt::AlignHCenter);
  body->addLayout(faderColumn);

  auto* metersBox = new QWidget(panel);
  metersBox->setFixedWidth(68);
  auto* metersColumn = column(metersBox, 6, {});
  // Equal stretches here and after the loop centre the two meters beside the fader.
  metersColumn->addStretch(1);
  for (int c = 0; c < 2; ++c) {
    auto* one = new QVBoxLayout();
    one->setSpacing(3);
    one->addWidget(new StudioText(c == 0 ? QStringLiteral("L") : QStringLiteral("R"), studioMonoFont(8.5, QFont::Bold),
                                  grey(0.55), metersBox));
    // The meter receives the device and mixer ids when it is built, unlike the handlers that look
    // them up later, so setMixer() has to replace it when they change.
    meters_[std::size_t(c)] = new LiveMixerChannelMeter(vm_.meterStore(), device_.id, mixer_.id, c, isActive(), metersBox);
    one->addWidget(meters_[std::size_t(c)]);
    metersColumn->addLayout(one);
  }
  metersColumn->addStretch(1);
  body->addWidget(metersBox);
  masterColumn->addLayout(body);

  connect(masterFader_, &MixerVerticalFader::changed, this,
          [this](float fader) { vm_.updateMixerMasterFader(mixer_.id, fader); });
  return panel;
}

void MixerDrawerView::setMixer(const VirtualDeviceModel& device, const MixerNodeModel& mixer) {
  // Compared before the assignments below, after which the ids would always match. For the same
  // mixer the existing meters are kept and only the state is refreshed.
  const bool sameMixer = mixer.id == mixer_.id && device.id == device_.id;
  device_ = device;
  mixer_ = mixer;
  if (!sameMixer) {
    // Another mixer in the same drawer: the meters follow it.
    for (int c = 0; c < 2; ++c) {
      LiveMixerChannelMeter* old = meters_[std::size_t(c)];
      auto* fresh = new LiveMixerChannelMeter(vm_.meterStore(), device_.id, mixer_.id, c, isActive(),
                                              old->parentWidget());
      // The meter sits in a nested column, not directly in the box's layout; replaceWidget()
      // searches nested layouts by default and so keeps its place under the "L" or "R" caption.
      // The swap comes before the delete because it needs the old widget to find that place.
      old->parentWidget()->layout()->replaceWidget(old, fresh);
      delete old;
      meters_[std::size_t(c)] = fresh;
    }
  }
  syncState();
}

// Copies the whole model into the widgets on every call instead of tracking changes. The fader and
// pan setters ignore equal values and emit nothing, so this cannot send edits back to the view
// model.
void MixerDrawerView::syncState() {
  const bool active = isActive();
  name_->setText(QString::fromStdString(mixer_.name));
  bypass_->setLook(drawerBypassLook(mixer_.bypassed));
  for (int p = 0; p < 4; ++p) {
    const bool linked = mixer_.stereoLinkedPairs[std::size_t(p)];
    pairs_[std::size_t(p)].link->setLook(linkLook(p, linked));
    pairs_[std::size_t(p)].panel->setOutline(linked ? withAlpha(StudioTheme::mixerAccent, 0.32) : white(0.06), 0.9);
  }
  for (int c = 0; c < 8; ++c) {
    const MixerChannelModel& channel = mixer_.channels[std::size_t(c)];
    Strip& strip = strips_[std::size_t(c)];
    strip.number->setColour(channel.muted ? grey(0.45) : grey(0.92));
    strip.mute->setLook(muteLook(channel.muted));
    strip.pan->setPan(channel.pan);
    strip.fader->setValue(channel.fader);
    // An inactive mixer greys every fader as if muted, while the number, the M button and the dB
    // colour follow the channel's own mute. The user can therefore still see which channels are
    // muted.
    strip.fader->setMuted(channel.muted || !active);
    strip.db->setText(QString::fromStdString(MixerChannelModel::formattedDB(channel.fader)));
    strip.db->setColour(channel.muted ? grey(0.42) : grey(0.72));
  }
  masterFader_->setValue(mixer_.masterFader);
  masterFader_->setMuted(!active);
  masterDb_->setText(QString::fromStdString(MixerChannelModel::formattedDB(mixer_.masterFader)) + QStringLiteral(" dB"));
  // Existing meters get the active state here; those made in setMixer() already received it when
  // built.
  for (LiveMixerChannelMeter* meter : meters_) meter->setMeterEnabled(active);
}

}  // namespace tandrel
