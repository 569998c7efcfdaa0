// The mixer card with its miniature, and the mixer drawer.
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "RecordingViewModel.h"
#include "UiTestSupport.h"
#include "widgets/Meters.h"
#include "widgets/MixerControls.h"
#include "widgets/MixerDrawerView.h"
#include "widgets/MixerNodeCardView.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioTheme.h"

namespace tandrel::test {
namespace {

using Call = RecordingViewModel::Call;

// Channel numbers count from zero, as the jack accessors do, so srcCh 1 belongs to outputJack(1).
// Fields not named in the initializer keep their defaults.
WireModel wire(WireKind kind, std::string src, std::int64_t srcCh, std::string dst, std::int64_t dstCh) {
  return WireModel{.kind = kind, .srcNodeId = std::move(src), .srcChannel = srcCh, .dstNodeId = std::move(dst),
                   .dstChannel = dstCh};
}

// Every test here starts from this model and changes only the fields it is about. The id "mix"
// comes back as the first argument of the expected calls.
MixerNodeModel mixer() { return MixerNodeModel({.id = "mix", .name = "Mixer"}); }

struct MixerCardFixture : ::testing::Test {
  RecordingViewModel vm;
  JackHandlers handlers;
  // The constructor takes deviceEnabled before the wires and advanced after them, while this
  // helper has both flags at the end. Both are bool, so a mix-up would compile silently.
  std::unique_ptr<MixerNodeCardView> card(const MixerNodeModel& m, std::vector<WireModel> wires = {},
                                          bool advanced = false, bool deviceEnabled = true) {
    return std::make_unique<MixerNodeCardView>(vm, "dev", m, deviceEnabled, std::move(wires), advanced, handlers);
  }
};

// A jack counts as connected only when wire kind, mixer id and channel all fit. The third wire
// ends at channel 1 of mixer "other", so input 1 here must stay unconnected.
TEST_F(MixerCardFixture, JacksLabelsAndTags) {
  MixerNodeModel m = mixer();
  m.channels[1].muted = true;
  m.channels[2].muted = true;
  auto view = card(m, {wire(WireKind::mixerToPhysicalOut, "mix", 1, "mon", 0),
                       wire(WireKind::sourceToMixer, "s", 0, "mix", 3),
                       wire(WireKind::sourceToMixer, "s", 0, "other", 1)});
  EXPECT_TRUE(view->outputJack(1)->isConnected());
  EXPECT_FALSE(view->outputJack(0)->isConnected());
  EXPECT_TRUE(view->inputJack(3)->isConnected());
  EXPECT_FALSE(view->inputJack(1)->isConnected());  // another mixer's input 2
  // The outputs are indexed 0 and 1. The accessor answers null for 2, so callers must check before
  // using a jack.
  EXPECT_EQ(view->outputJack(2), nullptr);
  EXPECT_EQ(view->inputLabel(7)->text(), "In 8");
  // Strip 2 muted: only its label dims (its row holds the meter). Strip 3
  // muted: dimmed label and the "MUTE" tag.
  EXPECT_EQ(view->inputLabel(1)->colour(), grey(0.42));
  // Strip 2 has no tag widget at all, hence null, while strips 3 and 4 have one that is merely
  // hidden or shown. isHidden reads the widget's own state, so it works although the card is never
  // shown; isVisible would be false throughout.
  EXPECT_EQ(view->muteTag(1), nullptr);
  EXPECT_EQ(view->inputLabel(2)->colour(), grey(0.42));
  EXPECT_FALSE(view->muteTag(2)->isHidden());
  EXPECT_TRUE(view->muteTag(3)->isHidden());
  EXPECT_TRUE(view->gripMark()->isHidden());
  // The third argument is advanced, which is what reveals the grip. The temporary card lives until
  // the whole expression has been evaluated, so the pointer is still good when isHidden runs.
  EXPECT_FALSE(card(m, {}, true)->gripMark()->isHidden());

  // The pending start is set after the card was built, so the card has to follow the view model by
  // itself. Input 0 has the same mixer id and channel but another role, and stays plain.
  vm.setPendingWireStart(JackEndpoint(JackEndpoint::Role::mixerOut("mix", 0)));
  EXPECT_TRUE(view->outputJack(0)->isHighlighted());
  EXPECT_FALSE(view->inputJack(0)->isHighlighted());
}

TEST_F(MixerCardFixture, BypassedMixerTurnsMetersOffAndLEDOff) {
  MixerNodeModel m = mixer();
  m.bypassed = true;
  auto view = card(m);
  EXPECT_FALSE(view->bypassLED()->isOn());
  EXPECT_FALSE(view->meter(0)->isMeterEnabled());
  EXPECT_FALSE(view->isActive());
  click(view->bypassLED());
  click(view->removeButton());
  // The whole list is compared, so an extra, missing or reordered call fails. The remove click
  // only makes a call; the card itself remains and can still be asked for its tooltip.
  EXPECT_EQ(vm.calls, (std::vector<Call>{{"toggleMixerBypass", {"mix"}}, {"removeMixerNode", {"mix"}}}));
  EXPECT_EQ(view->removeButton()->toolTip(), "Remove Mixer");
}

// The selection goes from none to "mix", back to none, then from "other" to "mix". A click
// therefore clears the selection only when this very mixer holds it. Frame and shadow are read
// right after the click, with no setter called on the card.
TEST_F(MixerCardFixture, MiniatureTogglesTheDrawerAndSelectionChangesTheFrame) {
  auto view = card(mixer());
  EXPECT_EQ(view->outlineColour(), white(0.08));
  EXPECT_EQ(view->shadow().radius, 6);
  click(view->miniature());
  EXPECT_EQ(vm.selectedMixerId(), std::optional<std::string>("mix"));
  EXPECT_EQ(view->outlineColour(), withAlpha(StudioTheme::mixerAccent, 0.85));
  EXPECT_EQ(view->outlineWidth(), 1.5);
  EXPECT_EQ(view->shadow().radius, 10);
  click(view->miniature());
  EXPECT_EQ(vm.selectedMixerId(), std::nullopt);
  // Another mixer selected: this one's click selects it instead.
  vm.setSelectedMixerId("other");
  click(view->miniature());
  EXPECT_EQ(vm.selectedMixerId(), std::optional<std::string>("mix"));
}

TEST(MixerMiniPreview, StripGeometryAndLinkBars) {
  // A silent strip still draws 2 pixels, and values above 1 are held at the full 56, so 1.4 gives
  // the same height as 1.
  EXPECT_EQ(MixerMiniPreviewView::levelHeight(0), 2);
  EXPECT_EQ(MixerMiniPreviewView::levelHeight(1), 56);
  EXPECT_EQ(MixerMiniPreviewView::levelHeight(1.4f), 56);
  // The cap's top is measured downwards: fader 0 puts it at 50 and fader 1 at 0. Values below 0
  // are held at the bottom, so -0.5 gives 50 too.
  EXPECT_EQ(MixerMiniPreviewView::capTop(0), 50);
  EXPECT_EQ(MixerMiniPreviewView::capTop(1), 0);
  EXPECT_EQ(MixerMiniPreviewView::capTop(-0.5f), 50);

  MixerNodeModel m = mixer();
  m.stereoLinkedPairs[2] = true;
  MixerMiniPreviewView mini(m, true, false);
  // The width must equal the 228 handed to linkBarX and stripX below, or the sampled points would
  // miss what was painted.
  mini.resize(228, 92);
  const QImage image = render(&mini, Qt::black);
  // The offsets, 1 down here and 10 across below, move each sample from the bar's corner into its
  // fill.
  const int barY = int(MixerMiniPreviewView::linkBarTop()) + 1;
  for (int pair = 0; pair < 4; ++pair) {
    const int x = int(MixerMiniPreviewView::linkBarX(pair, 228)) + 10;
    // The bar colours are translucent, so the expected pixel is the colour blended over the
    // background behind it. The tolerance of 8 allows for rounding in the blend.
    const QColor expected = pair == 2 ? over(withAlpha(StudioTheme::mixerAccent, 0.85), srgb(0.085, 0.085, 0.095))
                                      : over(white(0.08), srgb(0.085, 0.085, 0.095));
    EXPECT_TRUE(near(pixel(image, x, barY), expected, 8)) << pair;
  }
  // A muted strip is grey like an inactive one; an unmuted strip's bar is the accent.
  m.channels[0].muted = true;
  // Both strips get the same full fader, which leaves the mute as the only difference between the
  // two sampled bars.
  m.channels[1].fader = 1.0f;
  m.channels[0].fader = 1.0f;
  // The earlier image is a snapshot, so the changed model needs a second render.
  mini.setMixer(m);
  const QImage muted = render(&mini, Qt::black);
  const int barX0 = int(MixerMiniPreviewView::stripX(0, 228)) + 4;
  const int barX1 = int(MixerMiniPreviewView::stripX(1, 228)) + 4;
  const int y = int(MixerMiniPreviewView::stripTop()) + 30;
  EXPECT_TRUE(near(pixel(muted, barX0, y), over(withAlpha(grey(0.35), 0.75), grey(0.16)), 8));
  EXPECT_TRUE(near(pixel(muted, barX1, y), over(withAlpha(StudioTheme::mixerAccent, 0.75), grey(0.16)), 8));
}

// --------------------------------------------------------------------- drawer

struct DrawerFixture : ::testing::Test {
  RecordingViewModel vm;
  VirtualDeviceModel device{{.id = "dev", .name = "Bus"}};
  std::unique_ptr<MixerDrawerView> drawer(const MixerNodeModel& m) {
    return std::make_unique<MixerDrawerView>(vm, device, m);
  }
};

TEST_F(DrawerFixture, EveryControlCallsTheViewModelForItsStrip) {
  auto view = drawer(mixer());
  // The presses below use pixel positions inside the sliders, so the drawer needs its natural size
  // and a finished layout first.
  view->resize(view->sizeHint());
  view->show();
  QApplication::processEvents();
  click(view->bypassButton());
  click(view->linkButton(2));
  click(view->muteButton(5));
  // The left end of the pan slider, x 0, stands for -1. Each press is paired with a release so
  // that no drag is still open when the next control is touched.
  press(view->panSlider(3), {0, 7});
  release(view->panSlider(3), {0, 7});
  // Vertical faders run upwards: y 7 near the top gives 1, and y 105 on the master fader gives 0.
  press(view->fader(6), {14, 7});
  release(view->fader(6), {14, 7});
  press(view->masterFader(), {14, 105});
  release(view->masterFader(), {14, 105});
  // Each press and release pair may add one call only. The link call carries the pair index 2,
  // whereas mute, pan and fader calls carry a zero-based channel.
  EXPECT_EQ(vm.calls, (std::vector<Call>{{"toggleMixerBypass", {"mix"}},
                                         {"toggleMixerStereoLink", {"mix", "2"}},
                                         {"toggleMixerChannelMute", {"mix", "5"}},
                                         {"updateMixerChannelPan", {"mix", "3", "-1"}},
                                         {"updateMixerChannelFader", {"mix", "6", "1"}},
                                         {"updateMixerMasterFader", {"mix", "0"}}}));
  vm.calls.clear();
  // A double-click returns the fader to 0.8, the position the labels show as 0.0 dB. Only the last
  // call is compared, so a fader call made by the press at y 80 does not matter.
  doubleClick(view->fader(1), {14, 80});
  EXPECT_EQ(vm.calls.back(), (Call{"updateMixerChannelFader", {"mix", "1", "0.8"}}));
  // The mixer is selected first so that closing the drawer has a selection to clear.
  vm.setSelectedMixerId("mix");
  click(view->closeButton());
  EXPECT_EQ(vm.selectedMixerId(), std::nullopt);
}

TEST_F(DrawerFixture, TooltipsAndLabels) {
  MixerNodeModel m = mixer();
  // Fader position 0.8 reads as 0.0 dB and position 0 as minus infinity. The strip labels show the
  // bare number, while the master label adds the unit.
  m.channels[0].fader = 0.8f;
  m.channels[1].fader = 0.0f;
  m.masterFader = 0.8f;
  auto view = drawer(m);
  // Pair p covers channels 2p+1 and 2p+2 in the one-based numbering users see, so pair 0 names 1 &
  // 2 and pair 2 names 5 & 6.
  EXPECT_EQ(view->linkButton(0)->toolTip(), "Stereo-link channels 1 & 2 (sets Pan L/R & tracks faders)");
  EXPECT_EQ(view->linkButton(2)->toolTip(), "Stereo-link channels 5 & 6 (sets Pan L/R & tracks faders)");
  EXPECT_EQ(view->linkButton(0)->look().text, "1-2 Link");
  EXPECT_EQ(view->muteButton(7)->toolTip(), "Mute Input 8");
  EXPECT_EQ(view->closeButton()->toolTip(), "Close Mixer Drawer");
  EXPECT_EQ(view->dbLabel(0)->text(), "0.0");
  EXPECT_EQ(view->dbLabel(1)->text(), "-∞");
  EXPECT_EQ(view->masterLabel()->text(), "0.0 dB");
  EXPECT_EQ(view->stripNumber(3)->text(), "4");
}

TEST_F(DrawerFixture, MutedStripAndInactiveMixerLooks) {
  MixerNodeModel m = mixer();
  m.channels[2].muted = true;
  auto view = drawer(m);
  EXPECT_EQ(view->muteButton(2)->look().background, srgb(0.88, 0.28, 0.28));
  EXPECT_EQ(view->stripNumber(2)->colour(), grey(0.45));
  EXPECT_EQ(view->dbLabel(2)->colour(), grey(0.42));
  EXPECT_TRUE(view->fader(2)->isMuted());
  EXPECT_FALSE(view->fader(3)->isMuted());
  EXPECT_TRUE(view->outputMeter(0)->isMeterEnabled());

  // Bypassed, disabled mixer or disabled device: every fader in the muted
  // look and the master meters off; numbers and labels keep their colours.
  for (int variant = 0; variant < 3; ++variant) {
    // Each round starts from a fresh mixer and a copy of the device, so exactly one condition is
    // off. The view is reused, so setMixer must also undo the round before: "Bypassed" has to
    // return to "Active" in round 1.
    MixerNodeModel inactive = mixer();
    VirtualDeviceModel dev = device;
    if (variant == 0) inactive.bypassed = true;
    if (variant == 1) inactive.enabled = false;
    if (variant == 2) dev.enabled = false;
    view->setMixer(dev, inactive);
    for (int c = 0; c < 8; ++c) EXPECT_TRUE(view->fader(c)->isMuted()) << variant;
    EXPECT_TRUE(view->masterFader()->isMuted());
    EXPECT_FALSE(view->outputMeter(1)->isMeterEnabled());
    EXPECT_EQ(view->stripNumber(0)->colour(), grey(0.92));
    // The button text follows the bypassed flag alone; a disabled mixer or device still reads
    // "Active".
    EXPECT_EQ(view->bypassButton()->look().text, variant == 0 ? "Bypassed" : "Active");
  }
}

TEST_F(DrawerFixture, LinkedPairShowsItsLinkAndPans) {
  MixerNodeModel m = mixer();
  // Pair 1 holds channels 2 and 3, whose pans are set to the two extremes here: -1 reads "L100"
  // and 1 reads "R100".
  m.stereoLinkedPairs[1] = true;
  m.channels[2].pan = -1.0f;
  m.channels[3].pan = 1.0f;
  auto view = drawer(m);
  EXPECT_EQ(view->linkButton(1)->look().symbol, "link");
  EXPECT_EQ(view->linkButton(0)->look().symbol, "link.badge.plus");
  EXPECT_EQ(view->pairGroup(1)->outlineColour(), withAlpha(StudioTheme::mixerAccent, 0.32));
  EXPECT_EQ(view->pairGroup(0)->outlineColour(), white(0.06));
  EXPECT_EQ(MixerPanSlider::label(view->panSlider(2)->pan()), "L100");
  EXPECT_EQ(MixerPanSlider::label(view->panSlider(3)->pan()), "R100");
}

TEST_F(DrawerFixture, NarrowDrawerScrollsItsStripsButNotItsHeader) {
  auto view = drawer(mixer());
  // A width of 400 is less than the strips need, which forces the row to overflow.
  view->resize(400, view->sizeHint().height());
  view->show();
  QApplication::processEvents();
  QScrollArea* scroll = view->scrollArea();
  EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // Without this overflow the wheel would have nothing to scroll and the checks below would mean
  // nothing.
  EXPECT_GT(scroll->widget()->width(), scroll->viewport()->width());
  EXPECT_TRUE(view->closeButton()->isVisible());
  EXPECT_LT(view->closeButton()->mapTo(view.get(), QPoint()).x(), 400);

  // An ordinary (vertical) wheel over the strips (which take no wheel, so
  // it reaches the row) scrolls the row sideways: down moves on to the
  // right, up comes back.
  auto wheel = [&](int dy) {
    // The pixel delta is left null, so the scrolling has to come from the angle delta, where 120
    // is one notch and a negative value means down.
    const QPointF at(60, scroll->viewport()->height() / 2.0);
    QWheelEvent event(at, scroll->viewport()->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(scroll->viewport(), &event);
  };
  QScrollBar* sideways = scroll->horizontalScrollBar();
  // The later comparisons build on a start at 0, so the test stops here if the row is already
  // scrolled.
  ASSERT_EQ(sideways->value(), 0);
  wheel(-120);
  const int down = sideways->value();
  EXPECT_GT(down, 0);
  wheel(120);
  EXPECT_LT(sideways->value(), down);
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
}

}  // namespace
}  // namespace tandrel::test
