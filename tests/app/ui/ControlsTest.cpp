// The small controls: LED button, volume slider, meter bar and the live
// meters, banners and latency label, the mixer's fader and pan slider, and
// the jack.
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "viewmodel/MeterTelemetryStore.h"
#include "widgets/JackPortView.h"
#include "widgets/LayoutGeometry.h"
#include "widgets/Meters.h"
#include "widgets/MixerControls.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioTheme.h"

namespace tandrel::test {
namespace {

// Takes the first argument of each recorded signal, in order, so that a whole gesture can be
// compared with one list of values.
std::vector<float> floats(const QSignalSpy& spy) {
  std::vector<float> values;
  for (const QList<QVariant>& args : spy) values.push_back(args.at(0).toFloat());
  return values;
}

// ---------------------------------------------------------------- LED button

TEST(PowerLEDButton, ShowsItsStateAndOnlyReportsClicks) {
  // The button does not switch itself: a click is only reported, and the owner answers by calling
  // setOn().
  PowerLEDButton led(true);
  led.resize(led.sizeHint());
  EXPECT_EQ(led.sizeHint().height(), 19);
  EXPECT_EQ(led.toolTip(), "Active (Click to Mute/Disable)");
  QImage on = render(&led);
  // The LED's centre is at x = 9.75, which falls in pixel column 9, and row 9 is the middle of the
  // 19 pixel height.
  const QPoint ledCentre(int(7 + 2.75), 9);
  EXPECT_TRUE(near(pixel(on, ledCentre), srgb(0.188, 0.82, 0.345), 6));

  QSignalSpy clicks(&led, &QAbstractButton::clicked);
  click(&led);
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_TRUE(led.isOn());  // the owner sets the new state

  led.setOn(false);
  EXPECT_EQ(led.toolTip(), "Muted (Click to Enable)");
  // The owner's new state changes both the tool tip and the colour of the LED.
  EXPECT_TRUE(near(pixel(render(&led), ledCentre), grey(0.35), 6));
}

// ------------------------------------------------------------- volume slider

TEST(StudioVolumeSlider, PointerPositionsSnapToBothEnds) {
  // The pointer's place as a fraction of the width, and the value it should give.
  struct Case {
    double fraction;
    float expected;
  };
  // The snap begins about 0.015 from each end: 0.986 becomes 1 while 0.984 stays as it is, and
  // likewise at 0. Positions beyond the slider are clamped.
  const Case cases[] = {{0.986, 1.0f}, {0.984, 0.984f}, {0.014, 0.0f}, {0.016, 0.016f},
                        {-0.3, 0.0f},  {1.4, 1.0f},     {0.5, 0.5f}};
  for (const Case& c : cases) EXPECT_NEAR(StudioVolumeSlider::valueAt(c.fraction * 1000, 1000), c.expected, 1e-6) << c.fraction;
  // A slider offered no width divides by 1.
  EXPECT_EQ(StudioVolumeSlider::valueAt(0.5, 0), 0.5f);

  StudioVolumeSlider slider;
  slider.resize(200, 14);
  QSignalSpy edits(&slider, &StudioVolumeSlider::valueEdited);
  // On a width of 200, x = 100 gives 0.5. The later positions lie outside the widget, as happens
  // in a drag with the button held, and give 0 and 1.
  press(&slider, {100, 7});  // a press alone sets a value
  move(&slider, {-20, 7});
  move(&slider, {260, 7});
  release(&slider, {260, 7});
  // Three values for four events: the release adds none.
  EXPECT_EQ(floats(edits), (std::vector<float>{0.5f, 0.0f, 1.0f}));
  EXPECT_EQ(slider.value(), 0.0f);  // shows only what the owner sets
}

TEST(StudioVolumeSlider, DrawsClampedValueWithThumbInsideTrack) {
  EXPECT_EQ(StudioVolumeSlider::thumbX(0, 200), 0);
  // The thumb is placed by its left edge and 11 of the 200 are its own width, so 189 puts its
  // right edge on the end of the track.
  EXPECT_EQ(StudioVolumeSlider::thumbX(1, 200), 189);
  EXPECT_EQ(StudioVolumeSlider::thumbX(1.3f, 200), 189);
  EXPECT_EQ(StudioVolumeSlider::thumbX(-0.2f, 200), 0);

  StudioVolumeSlider slider;
  slider.resize(200, 14);
  slider.setValue(0.5f);
  slider.setAccent(grey(0.78));
  QImage image = render(&slider);
  // At 0.5 the thumb spans from 94.5 to 105.5, so x = 40 lies clearly in the filled part and x =
  // 160 in the bare track.
  EXPECT_TRUE(near(pixel(image, 40, 7), grey(0.78)));   // filled
  EXPECT_TRUE(near(pixel(image, 160, 7), grey(0.25)));  // track
  slider.setActive(false);
  // An inactive slider keeps its value but draws the filled part in a fixed grey instead of the
  // accent.
  EXPECT_TRUE(near(pixel(render(&slider), 40, 7), grey(0.55)));
}

// ----------------------------------------------------------------- meter bar

TEST(DBFSVUMeterBar, LitSegmentsFollowTheDecibelScale) {
  struct Case {
    float level;
    int lit;
  };
  // The rows fit segments of 3 dB from -60 dB upwards, rounded up. A level of 0.5 is about -6 dB,
  // so 54 dB above the bottom, and lights 18. A level of 0.0015 is 3.5 dB above it and lights 2.
  // Very small levels and NaN light none, and levels over 1 stay at 20.
  const Case cases[] = {{0.0f, 0},  {0.0001f, 0}, {0.000101f, 1}, {0.001f, 1}, {0.0015f, 2},
                        {0.5f, 18}, {1.0f, 20},   {1.5f, 20},     {std::nanf(""), 0}};
  for (const Case& c : cases) EXPECT_EQ(DBFSVUMeterBar::litSegmentCount(c.level, true), c.lit) << c.level;
  // A disabled meter lights nothing, even at full level.
  EXPECT_EQ(DBFSVUMeterBar::litSegmentCount(1.0f, false), 0);
  // Segments 0-13 green, 14-17 yellow, 18-19 red.
  EXPECT_EQ(DBFSVUMeterBar::segmentColour(13), srgb(0.133, 0.773, 0.369));
  EXPECT_EQ(DBFSVUMeterBar::segmentColour(14), srgb(0.98, 0.8, 0.082));
  EXPECT_EQ(DBFSVUMeterBar::segmentColour(17), srgb(0.98, 0.8, 0.082));
  EXPECT_EQ(DBFSVUMeterBar::segmentColour(18), srgb(0.937, 0.267, 0.267));
  // 20 segments leave 19 gaps of 1.5, which is 28.5 in all. A bar 20 wide has no room left after
  // the gaps, so the width stops at 1.
  EXPECT_EQ(DBFSVUMeterBar::segmentWidth(20), 1.0);
  // 228.5 less the gaps is 200, or 10 for each segment.
  EXPECT_EQ(DBFSVUMeterBar::segmentWidth(228.5), 10.0);
}

TEST(DBFSVUMeterBar, DrawsLitSegmentsInFullColourAndTheRestDimmed) {
  DBFSVUMeterBar bar(0.5f);
  bar.resize(228, 6);  // segments 10 wide, 1.5 apart (228.5 would be exact)
  const QColor background = Qt::black;
  QImage image = render(&bar, background);
  // A segment is 9.975 wide here and the next one starts 11.475 further on, so adding 5 lands near
  // the middle of segment i and well away from the gaps.
  auto segmentPixel = [&](int i) { return pixel(image, int(i * 11.475 + 5), 3); };
  EXPECT_TRUE(near(segmentPixel(0), srgb(0.133, 0.773, 0.369), 6));
  EXPECT_TRUE(near(segmentPixel(17), srgb(0.98, 0.8, 0.082), 6));
  // A level of 0.5 lights segments 0 to 17, so 18 is the first unlit one. Unlit segments keep
  // their own colour at an opacity of 0.14.
  EXPECT_TRUE(near(segmentPixel(18), over(withAlpha(srgb(0.937, 0.267, 0.267), 0.14), background), 6));
  bar.setMeterEnabled(false);
  image = render(&bar, background);
  // The level is still 0.5, but the first segment, lit before, is now dimmed like the rest.
  EXPECT_TRUE(near(segmentPixel(0), over(withAlpha(srgb(0.133, 0.773, 0.369), 0.14), background), 6));
}

// ------------------------------------------------------------- live meters

struct LiveFixture : ::testing::Test {
  MeterTelemetryStore store;

  // Replaces all telemetry in the store with that of one device, so any device published before is
  // gone.
  void publish(DeviceTelemetryDTO telemetry) {
    MeterTelemetryStore::TelemetryMap map;
    // Copied first, because the telemetry that holds the id is moved away in the next statement.
    const std::string id = telemetry.deviceId;
    map.emplace(id, std::move(telemetry));
    store.setTelemetryByDevice(std::move(map));
  }
};

TEST_F(LiveFixture, MetersReadTheirLevelOrZero) {
  // The number is a channel index, so left and right read the same source meter at positions 0 and
  // 1.
  LiveSourceChannelMeter left(&store, "dev", "src", 0, true);
  LiveSourceChannelMeter right(&store, "dev", "src", 1, true);
  LiveVirtualOutChannelMeter out(&store, "dev", 2, true, true);
  LiveMasterVUMeter master(&store, "dev", true);
  EXPECT_EQ(left.level(), 0.0f);  // no telemetry yet

  DeviceTelemetryDTO t{.deviceId = "dev"};
  t.masterPeak = 0.25f;
  t.outputChannelPeaks = {0.1f, 0.2f, 0.3f};
  // The first entry with the id counts; a missing channel reads 0.
  t.sourceMeters = {meterEntry("src", {0.5f}), meterEntry("src", {0.9f, 0.9f})};
  // publish takes a copy, so t can be changed and published again below.
  publish(t);
  EXPECT_EQ(left.level(), 0.5f);
  // The second entry would have 0.9 for this channel, but the search ends at the first entry with
  // the id, which has one channel only.
  EXPECT_EQ(right.level(), 0.0f);
  EXPECT_EQ(out.level(), 0.3f);
  EXPECT_EQ(master.level(), 0.25f);

  // Another device's telemetry: everything reads 0.
  t.deviceId = "other";
  // The map now has no entry for "dev", and the meters fall back to 0 instead of keeping their
  // last level.
  publish(t);
  EXPECT_EQ(left.level(), 0.0f);
  EXPECT_EQ(master.level(), 0.0f);
}

// Levels arrive often, so a new one may repaint the meter but must not make the window lay itself
// out again. A layout request reaches the parent as an event, which is counted here.
TEST_F(LiveFixture, TelemetryRepaintsWithoutRelayout) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  auto* meter = new LiveMixerChannelMeter(&store, "dev", "mix", 0, true, &host);
  layout->addWidget(meter);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // Works off the events of the first showing, whose layout would otherwise be counted.
  QApplication::processEvents();
  const QRect before = meter->geometry();
  int layoutRequests = 0;
  struct Counter : QObject {
    int* count;
    explicit Counter(int* c) : count(c) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::LayoutRequest) ++*count;
      // Returning false lets the event go on to the widget, so counting changes nothing.
      return false;
    }
  } counter(&layoutRequests);
  host.installEventFilter(&counter);
  // Rises and falls, down to silence, so that a size depending on the level would show.
  for (float level : {0.1f, 0.9f, 0.0f}) {
    DeviceTelemetryDTO t{.deviceId = "dev"};
    t.mixerMeters = {meterEntry("mix", {level})};
    publish(t);
    // Layout requests are posted, not sent at once, so they have to be delivered before the count
    // is read.
    QApplication::processEvents();
  }
  EXPECT_EQ(layoutRequests, 0);
  EXPECT_EQ(meter->geometry(), before);
}

// The banner follows the store by itself, but appears only if the node is active as well.
TEST_F(LiveFixture, MissingBannerShowsOnlyForAMissingActiveNode) {
  QWidget host;
  auto* banner = new LiveSourceMissingBanner(&store, "dev", "src", true, true, &host);
  // A child of a hidden window is never visible in Qt, so the host must be shown for isVisible()
  // to say anything about the banner.
  host.show();
  EXPECT_FALSE(banner->isShowing());
  EXPECT_FALSE(banner->isVisible());
  DeviceTelemetryDTO t{.deviceId = "dev"};
  t.sourceMeters = {meterEntry("src", {}, true)};
  publish(t);
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(banner->text(), "App Inactive (Waiting...)");
  // The telemetry still says missing, so it is the inactive node alone that hides the banner.
  banner->setActive(false);
  EXPECT_FALSE(banner->isVisible());
  banner->setIsApp(false);
  // The text follows the kind of source even while the banner is hidden.
  EXPECT_EQ(banner->text(), "Source Device Missing");

  LivePhysicalOutMissingBanner hardware(&store, "dev", "mon", true);
  EXPECT_EQ(hardware.text(), "Hardware Output Missing");
  EXPECT_FALSE(hardware.isShowing());
}

TEST_F(LiveFixture, LatencyLabelShowsDelayCompensation) {
  // 512 samples at 48000 a second last 10.67 ms, shown with one decimal.
  EXPECT_EQ(LiveVST3LatencyLabel::latencyText(512, 48000), "PDC: 512 smp (10.7ms)");
  EXPECT_EQ(LiveVST3LatencyLabel::latencyText(0, 48000), "0 Latency");
  EXPECT_EQ(LiveVST3LatencyLabel::latencyText(-3, 48000), "0 Latency");
  // A sample rate below 1 counts as 1.
  EXPECT_EQ(LiveVST3LatencyLabel::latencyText(512, 0), "PDC: 512 smp (512000.0ms)");
  // NaN also falls back to 1.
  EXPECT_EQ(LiveVST3LatencyLabel::latencyText(512, std::nan("")), "PDC: 512 smp (512000.0ms)");

  LiveVST3LatencyLabel label(&store, "dev", "fx", 48000);
  EXPECT_EQ(label.text(), "0 Latency");
  // Without telemetry the latency counts as 0.
  EXPECT_EQ(label.textColour(), grey(0.52));
  DeviceTelemetryDTO t{.deviceId = "dev"};
  t.vst3Latencies = {{"fx", 512}};
  publish(t);
  EXPECT_EQ(label.text(), "PDC: 512 smp (10.7ms)");
  // Works out the text anew from the latency already known, without waiting for new telemetry: 512
  // / 44100 is 11.6 ms.
  label.setSampleRate(44100);
  EXPECT_EQ(label.text(), "PDC: 512 smp (11.6ms)");
}

// --------------------------------------------------------------- mixer fader

TEST(MixerVerticalFader, GeometryAndPositions) {
  // The thumb takes 14 of the height, and the rest is the way it can travel.
  EXPECT_EQ(MixerVerticalFader::travel(112), 98);
  EXPECT_EQ(MixerVerticalFader::travel(15), 1);
  // Offsets are measured from the top, so full level is 0 and silence is the whole travel of 98.
  // Values beyond the range are clamped.
  EXPECT_EQ(MixerVerticalFader::thumbOffset(1.7f, 112), 0);
  EXPECT_EQ(MixerVerticalFader::thumbOffset(-0.2f, 112), 98);
  // The pointer stands for the thumb's centre, 7 below its top edge. The value is 1 - (y - 7) /
  // 98, so y = 56 gives 1 - 49 / 98 = 0.5.
  EXPECT_EQ(MixerVerticalFader::valueAt(7, 112), 1.0f);
  EXPECT_EQ(MixerVerticalFader::valueAt(105, 112), 0.0f);
  EXPECT_EQ(MixerVerticalFader::valueAt(-30, 112), 1.0f);
  EXPECT_EQ(MixerVerticalFader::valueAt(300, 112), 0.0f);
  EXPECT_NEAR(MixerVerticalFader::valueAt(56, 112), 0.5f, 1e-6);
  // A fader 15 tall has a travel of 1: the value goes from 1 to 0 between
  // y = 7 and y = 8.
  EXPECT_EQ(MixerVerticalFader::valueAt(7, 15), 1.0f);
  EXPECT_NEAR(MixerVerticalFader::valueAt(7.5, 15), 0.5f, 1e-6);
  EXPECT_EQ(MixerVerticalFader::valueAt(8, 15), 0.0f);
}

TEST(MixerVerticalFader, LongTickStandsAtUnityWhereDoubleClickPutsTheThumb) {
  MixerVerticalFader fader(88);
  QSignalSpy changes(&fader, &MixerVerticalFader::changed);
  // Read as a position, y = 70 would give about 0.15, so a result of 0.8 can only come from the
  // reset. Only the last value is looked at, since the clicks may report positions before it.
  doubleClick(&fader, {14, 70});
  ASSERT_FALSE(changes.isEmpty());
  EXPECT_EQ(changes.last().at(0).toFloat(), 0.8f);

  // The thumb's centre at 0.8 and the long tick share one height.
  const double unityCentre = MixerVerticalFader::thumbOffset(0.8f, 88) + 7;
  // The travel is 74, and 0.2 of it is 14.8, so the centre is at 21.8.
  EXPECT_DOUBLE_EQ(MixerVerticalFader::tickY(1, 88), unityCentre);
  // The first and last ticks stand at the thumb's centre at both ends of its travel.
  EXPECT_DOUBLE_EQ(MixerVerticalFader::tickY(0, 88), 7);
  EXPECT_DOUBLE_EQ(MixerVerticalFader::tickY(4, 88), 81);

  // Drawn: the long tick (18 wide, white 0.45) is visible beside the track at
  // unity, not at three quarters of travel.
  fader.setValue(0.0f);
  // With the value at 0 the thumb is at the bottom, out of the way of both rows looked at here.
  QImage image = render(&fader);
  const int tickRow = int(unityCentre);
  EXPECT_GT(qAlpha(image.pixel(6, tickRow)), 50);
  // A tick a quarter of the way down would be in row 25, close to the true row 21, so the two must
  // be told apart.
  const int quarterRow = int(7 + 74 * 0.25);
  EXPECT_EQ(qAlpha(image.pixel(6, quarterRow)), 0);
}

TEST(MixerVerticalFader, PressReportsPositionUnderPointerAndMutedLook) {
  MixerVerticalFader fader(112);
  QSignalSpy changes(&fader, &MixerVerticalFader::changed);
  press(&fader, {2, 105});  // far from the thumb, at the bottom
  move(&fader, {2, -50});
  release(&fader, {2, -50});
  // The value jumps to the pointer at the press, and the release reports nothing further.
  EXPECT_EQ(floats(changes), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(fader.toolTip(), "Drag to adjust fader (double-click to reset to 0.0 dB)");

  // At full level the fill reaches up past row 60, where it is sampled.
  fader.setValue(1.0f);
  fader.setAccent(StudioTheme::mixerAccent);
  QImage image = render(&fader);
  const QColor fill = pixel(image, 14, 60);
  // The fill is slightly transparent, so the expected colour is the accent mixed with the dark
  // track.
  EXPECT_TRUE(near(fill, over(withAlpha(StudioTheme::mixerAccent, 0.85), grey(0.08)), 8));
  fader.setMuted(true);
  image = render(&fader);
  EXPECT_TRUE(near(pixel(image, 14, 60), over(withAlpha(grey(0.35), 0.85), grey(0.08)), 8));
  // At full level the thumb is at the top, which puts its centre in row 7.
  const QColor line = pixel(image, 14, 7);  // the thumb's centre line turns red
  EXPECT_GT(line.red(), line.green() + 80);
}

// ------------------------------------------------------------------ pan

TEST(MixerPanSlider, PositionsSnapToCentreAndClamp) {
  EXPECT_EQ(MixerPanSlider::panAt(28, 56), 0.0f);
  // 29.6 of 56 is a pan of about 0.057, which is inside the snap range and gives exactly 0.
  EXPECT_EQ(MixerPanSlider::panAt(29.6, 56), 0.0f);        // within 6 %
  EXPECT_NEAR(MixerPanSlider::panAt(42, 56), 0.5f, 1e-6);
  EXPECT_EQ(MixerPanSlider::panAt(-10, 56), -1.0f);
  EXPECT_EQ(MixerPanSlider::panAt(90, 56), 1.0f);
  EXPECT_EQ(MixerPanSlider::thumbX(-1, 56), 0);
  // The thumb is 9 wide, so its left edge runs from 0 to 47 and stands at 23.5 in the centre.
  EXPECT_EQ(MixerPanSlider::thumbX(1, 56), 47);
  EXPECT_EQ(MixerPanSlider::thumbX(0, 56), 23.5);
  // The label's centre range is narrower than the pointer's: 0.04 snaps to the centre when dragged
  // but reads R4 when set from elsewhere.
  EXPECT_EQ(MixerPanSlider::label(0.04f), "R4");
  EXPECT_EQ(MixerPanSlider::label(0.02f), "C");
  EXPECT_EQ(MixerPanSlider::label(-1.0f), "L100");
  EXPECT_EQ(MixerPanSlider::label(0.25f), "R25");
  EXPECT_EQ(MixerPanSlider::label(0.125f), "R13");  // halves away from zero

  MixerPanSlider pan;
  pan.resize(56, pan.sizeHint().height());
  QSignalSpy changes(&pan, &MixerPanSlider::changed);
  press(&pan, {50, 7});
  move(&pan, {200, 7});
  release(&pan, {200, 7});
  doubleClick(&pan, {10, 7});
  // The press and the move give the first two values, and the double click ends with the reset to
  // the centre.
  EXPECT_EQ(changes.count(), 5);
  EXPECT_NEAR(changes.at(0).at(0).toFloat(), 50.0f / 56 * 2 - 1, 1e-6);
  EXPECT_EQ(changes.at(1).at(0).toFloat(), 1.0f);
  EXPECT_EQ(changes.last().at(0).toFloat(), 0.0f);
  EXPECT_EQ(pan.toolTip(), "Drag pan Left / Right (double-click to center)");
}

// ------------------------------------------------------------------ jack

struct JackFixture : ::testing::Test {
  QWidget content;
  QWidget* card = new QWidget(&content);
  LayoutGeometryCollector collector{&content};
  std::vector<std::string> reports;
  JackPortView* jack = nullptr;

  void SetUp() override {
    content.resize(400, 300);
    card->setGeometry(100, 40, 200, 200);
    // The handlers turn each report into a line of text, so a whole gesture can be compared as one
    // list. A tap has no pointer position, so its line ends in @0,0.
    JackHandlers handlers{
        [this](const JackEndpoint& e) { reports.push_back(describe("tap", e, {})); },
        [this](const JackEndpoint& e, QPointF p) { reports.push_back(describe("drag", e, p)); },
        [this](const JackEndpoint& e, QPointF p) { reports.push_back(describe("end", e, p)); },
    };
    // The card owns the jack and deletes it, so the plain pointer here must not.
    jack = new JackPortView(JackEndpoint::Role::vstOut("n", 1), false, false, StudioTheme::vstAccent, handlers, card);
    jack->move(30, 50);
    jack->setGeometryCollector(&collector);
    content.show();
  }
  // The text gives the jack's centre first and, after the @, where the pointer is.
  static std::string describe(const char* what, const JackEndpoint& e, QPointF p) {
    return QStringLiteral("%1 %2,%3 @%4,%5")
        .arg(what)
        .arg(e.point.x())
        .arg(e.point.y())
        .arg(p.x())
        .arg(p.y())
        .toStdString();
  }
};

TEST_F(JackFixture, TapAndDragThresholds) {
  // Centre in content coordinates: card (100, 40) + jack (30, 50) + (10, 10).
  EXPECT_EQ(jack->centrePoint(), QPointF(140, 100));
  // The collector hands out positions after a flush, filed under the jack's role.
  collector.flush();
  EXPECT_EQ(collector.jackPositions().value(jack->role()), QPointF(140, 100));

  click(jack, {10, 10});
  EXPECT_EQ(reports, (std::vector<std::string>{"tap 140,100 @0,0"}));

  reports.clear();
  press(jack, {10, 10});
  // 3.9 points from the press is still within a click, so only the tap is reported at the release.
  move(jack, {13.9, 10});  // under 4 points: nothing
  release(jack, {13.9, 10});
  EXPECT_EQ(reports, (std::vector<std::string>{"tap 140,100 @0,0"}));

  reports.clear();
  press(jack, {10, 10});
  move(jack, {14, 10});  // exactly 4 points: a drag step at once
  EXPECT_TRUE(jack->isDraggingWire());
  move(jack, {40, 10});
  release(jack, {40, 10});
  EXPECT_FALSE(jack->isDraggingWire());
  // The jack starts at (130, 90) in the content, so x = 14 in the jack is reported as 144 and x =
  // 40 as 170. The end repeats the last pointer position.
  EXPECT_EQ(reports, (std::vector<std::string>{"drag 140,100 @144,100", "drag 140,100 @170,100",
                                               "end 140,100 @170,100"}));
}

TEST_F(JackFixture, DragThatComesBackEndsAsTap) {
  press(jack, {10, 10});
  move(jack, {40, 10});
  move(jack, {12, 10});  // back under 4 points: still a drag step
  release(jack, {12, 10});
  // The distance at the release decides between tap and end. Whoever handles the drag must
  // therefore be ready for a tap as its last report.
  EXPECT_EQ(reports, (std::vector<std::string>{"drag 140,100 @170,100", "drag 140,100 @142,100", "tap 140,100 @0,0"}));
}

TEST_F(JackFixture, PressOutsideTheInscribedCircleDoesNothing) {
  // It is about 12.7 from the centre at (10, 10), outside the circle's radius of 10.
  click(jack, {1, 1});  // a corner of the 20 x 20 box
  EXPECT_TRUE(reports.empty());
}

TEST_F(JackFixture, AppearanceByState) {
  const QColor accent = StudioTheme::vstAccent;
  // The second flag is hover and the third is connected. A connected jack at rest has its dot in
  // the accent colour and a wider, faint white ring.
  const JackAppearance idleConnected = JackPortView::appearanceFor(false, false, true, accent);
  EXPECT_EQ(idleConnected.dot, accent);
  EXPECT_EQ(idleConnected.ring, white(0.35));
  EXPECT_EQ(idleConnected.ringWidth, 1.8);
  EXPECT_EQ(idleConnected.scale, 1.0);
  // Hover swaps the roles: the dot turns white and the ring takes the accent colour.
  const JackAppearance hovered = JackPortView::appearanceFor(false, true, true, accent);
  EXPECT_EQ(hovered.dot, QColor(Qt::white));
  EXPECT_EQ(hovered.ring, accent);
  EXPECT_EQ(hovered.scale, 1.24);
  // Hover alone does not widen the ring, whereas the first flag does so even without a connection.
  EXPECT_EQ(JackPortView::appearanceFor(false, true, false, accent).ringWidth, 1.1);
  EXPECT_EQ(JackPortView::appearanceFor(true, false, false, accent).ringWidth, 1.8);
  EXPECT_EQ(JackPortView::appearanceFor(false, false, false, accent).dot, grey(0.28));

  // Hover grows the jack inside its unchanged 20 x 20 box.
  hover(jack, true);
  EXPECT_TRUE(jack->isHovered());
  // The size must stay the same, or hovering would shift the centre that wires are drawn to.
  EXPECT_EQ(jack->size(), QSize(20, 20));
  QImage image = render(jack);
  EXPECT_TRUE(near(pixel(image, 10, 10), Qt::white, 10));
  // A hovered dot is white whether connected or not, so hover has to end before the accent can be
  // seen.
  hover(jack, false);
  jack->setConnected(true);
  image = render(jack);
  EXPECT_TRUE(near(pixel(image, 10, 10), accent, 10));
}

}  // namespace
}  // namespace tandrel::test
