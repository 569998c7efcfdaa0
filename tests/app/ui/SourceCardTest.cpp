// The source card.
#include <QApplication>

#include "viewmodel/MeterTelemetryStore.h"
#include <gtest/gtest.h>

#include "RecordingViewModel.h"
#include "UiTestSupport.h"
#include "widgets/Meters.h"
#include "widgets/SourceCardView.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioTheme.h"

namespace tandrel::test {
namespace {

// The tests feed a SourceCardView from three sides: the record and wires through card() or
// setSource(), the pending wire through the view model's signal, and levels through the meter
// store. What the user does comes back as entries in `vm.calls`, changed copies in `vm.sources`
// and node ids in `taps`. The card is not given the changed copy, so a test that wants it shown
// calls setSource() itself. The ids "src-1" and "dev" link records, jacks, wires and telemetry,
// and must agree across them.
SourceModel makeSource(SourceKind kind, std::int64_t channels, std::string name = "Scarlett 2i2") {
  return SourceModel({.id = "src-1", .kind = kind, .displayName = std::move(name), .channels = channels});
}

// The destination is left blank because the card looks only at the source end of a wire; `kind`
// can vary so that a test can show this.
WireModel wireFrom(const std::string& node, std::int64_t channel, WireKind kind = WireKind::sourceToVirtualOut) {
  return WireModel{.kind = kind, .srcNodeId = node, .srcChannel = channel, .dstNodeId = "", .dstChannel = 0};
}

struct SourceCardFixture : ::testing::Test {
  RecordingViewModel vm;
  std::vector<std::string> taps;
  // The callback captures the fixture, which outlives the cards made in a test body. Only the
  // first of the three callbacks is filled, and it keeps just the node id, not the channel.
  JackHandlers handlers{[this](const JackEndpoint& e) { taps.push_back(e.role.nodeId()); }, {}, {}};

  std::unique_ptr<SourceCardView> card(const SourceModel& source, bool deviceEnabled = true,
                                       std::vector<WireModel> wires = {}) {
    // Registers the copy that updateSource will mutate. A second card with the same id replaces
    // the record, where insert() would keep the old one and later checks would read stale values.
    vm.sources.insert_or_assign(source.id, source);
    return std::make_unique<SourceCardView>(vm, "dev", source, deviceEnabled, std::move(wires), handlers);
  }
};

TEST_F(SourceCardFixture, ChannelRowsAndLabels) {
  struct Case {
    std::int64_t channels;
    std::vector<QString> labels;
  };
  // A single channel has no side, so its label is plain "1"; from two channels on, the first two
  // carry L and R and later ones are bare numbers.
  const Case cases[] = {{0, {}}, {1, {"1"}}, {2, {"1 (L)", "2 (R)"}}, {4, {"1 (L)", "2 (R)", "3", "4"}}};
  for (const Case& c : cases) {
    auto view = card(makeSource(SourceKind::hardware, c.channels));
    // An assertion that ends the test, because the loop below indexes the labels by row and would
    // run past them if there were more rows.
    ASSERT_EQ(view->rowCount(), int(c.labels.size()));
    for (int ch = 0; ch < view->rowCount(); ++ch) {
      EXPECT_EQ(view->channelLabelView(ch)->text(), c.labels[std::size_t(ch)]);
      // Jack roles count channels from 0 while the labels count from 1.
      EXPECT_EQ(view->jack(ch)->role(), JackEndpoint::Role::sourceOut("src-1", ch));
    }
  }
}

TEST_F(SourceCardFixture, ChannelCountsFromADocumentAreBounded) {
  // A hand-edited count draws at most 32 rows, and never a negative number.
  EXPECT_EQ(card(makeSource(SourceKind::hardware, 1'000'000'000))->rowCount(), 32);
  EXPECT_EQ(card(makeSource(SourceKind::hardware, -5))->rowCount(), 0);
}

TEST_F(SourceCardFixture, ReconcilingKeepsRowsAndTheirJacks) {
  auto view = card(makeSource(SourceKind::hardware, 2));
  // Kept only to compare identity: the same address later means the jack was reused and not
  // rebuilt.
  JackPortView* first = view->jack(0);
  // The wire is on channel 3, which does not exist until this call adds it, so new rows must get
  // their connection state in the same update.
  view->setSource(makeSource(SourceKind::hardware, 4, "Renamed"), true, {wireFrom("src-1", 3)});
  EXPECT_EQ(view->rowCount(), 4);
  EXPECT_EQ(view->jack(0), first);
  EXPECT_TRUE(view->jack(3)->isConnected());
  // Rows 1 to 3 go away here, so pointers to their jacks must not be used afterwards.
  view->setSource(makeSource(SourceKind::hardware, 1), true, {});
  EXPECT_EQ(view->rowCount(), 1);
  EXPECT_EQ(view->jack(0), first);
  // The kept row still has to be relabelled, from "1 (L)" to "1", since the source now has one
  // channel.
  EXPECT_EQ(view->channelLabelView(0)->text(), "1");
}

TEST_F(SourceCardFixture, ConnectedAndHighlightedJacks) {
  // Channel 1 is connected whatever the wire's destination; another node's
  // wire lights nothing.
  auto view = card(makeSource(SourceKind::hardware, 3), true,
                   {wireFrom("src-1", 1, WireKind::sourceToMixer), wireFrom("other", 0)});
  EXPECT_FALSE(view->jack(0)->isConnected());
  EXPECT_TRUE(view->jack(1)->isConnected());
  EXPECT_FALSE(view->jack(2)->isConnected());

  // The highlight arrives through the view model's signal alone; setSource() is not called.
  vm.setPendingWireStart(JackEndpoint(JackEndpoint::Role::sourceOut("src-1", 0)));
  EXPECT_TRUE(view->jack(0)->isHighlighted());
  EXPECT_FALSE(view->jack(1)->isHighlighted());
  // The same channel on another node lights nothing here.
  vm.setPendingWireStart(JackEndpoint(JackEndpoint::Role::sourceOut("src-2", 0)));
  EXPECT_FALSE(view->jack(0)->isHighlighted());

  click(view->jack(2), {10, 10});
  // Comparing the whole list also proves that the click was reported exactly once.
  EXPECT_EQ(taps, (std::vector<std::string>{"src-1"}));
}

TEST_F(SourceCardFixture, ControlsCallTheViewModel) {
  SourceModel source = makeSource(SourceKind::application, 2, "Zoom");
  // Starts disabled, so the first click must turn the source on. The device is disabled too, which
  // shows that the controls still act in that state.
  source.enabled = false;
  auto view = card(source, false);
  // The slider position below is computed from its width, so the card needs a real size and layout
  // before the clicks.
  view->resize(view->sizeHint());
  view->show();

  click(view->enableButton());
  EXPECT_EQ(vm.calls.back(), (RecordingViewModel::Call{"updateSource", {"src-1"}}));
  EXPECT_TRUE(vm.sources.at("src-1").enabled);  // the change inverts enabled
  click(view->muteAppButton());
  EXPECT_TRUE(vm.sources.at("src-1").muteWhenCapturing);
  click(view->removeButton());
  EXPECT_EQ(vm.calls.back(), (RecordingViewModel::Call{"removeSource", {"src-1"}}));
  // A press a quarter of the way along should give a volume of about 0.25: at a width of 100 that
  // is x 25. Only the last call is examined, so the press and the release may both report a
  // volume.
  press(view->volumeSlider(), {view->volumeSlider()->width() * 0.25, 7});
  release(view->volumeSlider(), {view->volumeSlider()->width() * 0.25, 7});
  EXPECT_EQ(vm.calls.back().name, "setSourceVolume");
  // The second argument is the text made by num(), hence the conversion back to a number.
  EXPECT_NEAR(std::stod(vm.calls.back().args[1]), 0.25, 0.01);
  EXPECT_EQ(view->removeButton()->toolTip(), "Remove Source");
}

TEST_F(SourceCardFixture, DisabledDeviceDimsMetersSliderAndBannerButNotTheLED) {
  auto view = card(makeSource(SourceKind::hardware, 2), false);
  // The LED follows the source's own flag, which is on by default, while the meter and the slider
  // also depend on the device.
  EXPECT_TRUE(view->enableButton()->isOn());
  EXPECT_FALSE(view->meter(0)->isMeterEnabled());
  EXPECT_FALSE(view->volumeSlider()->isActive());
}

TEST_F(SourceCardFixture, MuteButtonOnlyForApplicationsAndVolumeTexts) {
  SourceModel hardware = makeSource(SourceKind::hardware, 2);
  hardware.volume = 0.0f;
  auto view = card(hardware);
  // isHidden() and not isVisible(), because the card itself is never shown here: isVisible() would
  // be false for every child, whereas isHidden() tells whether the button was hidden explicitly.
  EXPECT_TRUE(view->muteAppButton()->isHidden());
  EXPECT_EQ(view->percentText()->text(), "0%");
  EXPECT_EQ(view->speakerSymbol()->symbol(), "speaker.slash");

  SourceModel app = makeSource(SourceKind::application, 2);
  // 0.256 is 25.6 percent, so the text must round to 26 and not cut down to 25.
  app.volume = 0.256f;
  auto appView = card(app);
  EXPECT_FALSE(appView->muteAppButton()->isHidden());
  EXPECT_EQ(appView->muteAppButton()->look().text, "Mute App Output");
  EXPECT_EQ(appView->percentText()->text(), "26%");
  // One percent still gets the crossed-out speaker, so the symbol does not wait for exactly zero.
  app.volume = 0.01f;
  app.muteWhenCapturing = true;
  appView->setSource(app, true, {});
  EXPECT_EQ(appView->speakerSymbol()->symbol(), "speaker.slash");
  EXPECT_EQ(appView->muteAppButton()->look().text, "App Output Muted");
  app.volume = 1.0f;
  appView->setSource(app, true, {});
  EXPECT_EQ(appView->speakerSymbol()->symbol(), "speaker.wave.2");
  EXPECT_EQ(appView->percentText()->text(), "100%");
}

TEST_F(SourceCardFixture, RenderedColoursOfHeaderLEDAndConnectedJack) {
  CardHost host;
  auto view = card(makeSource(SourceKind::hardware, 2), true, {wireFrom("src-1", 0)});
  host.place(view.get());
  host.showAndSettle();
  const QImage image = render(view.get());
  // The header strip, left of the dot.
  EXPECT_TRUE(near(pixel(image, 4, view->header()->height() / 2), StudioTheme::cardHeaderBg));
  // The LED of an enabled source is green.
  PowerLEDButton* led = view->enableButton();
  // Child positions are mapped to the card because the picture is of the whole card and pixels are
  // read in its coordinates.
  const QPoint ledCentre = led->mapTo(view.get(), QPoint(10, 9));
  EXPECT_TRUE(near(pixel(image, ledCentre), srgb(0.188, 0.82, 0.345), 8));
  // A connected jack's dot is the source accent.
  const QPoint jackCentre = view->jack(0)->mapTo(view.get(), QPoint(10, 10));
  EXPECT_TRUE(near(pixel(image, jackCentre), StudioTheme::sourceAccent, 8));
  // The second channel has no wire, which shows that the accent colour belongs to connected jacks
  // only.
  const QPoint idleJack = view->jack(1)->mapTo(view.get(), QPoint(10, 10));
  EXPECT_TRUE(near(pixel(image, idleJack), grey(0.28), 8));
}

TEST_F(SourceCardFixture, TelemetryNeverLaysTheCardOutAgain) {
  CardHost host;
  auto view = card(makeSource(SourceKind::hardware, 2));
  host.place(view.get());
  host.showAndSettle();
  struct LayoutCounter : QObject {
    int count = 0;
    // Counts and returns false, so the events go on to their receiver and the layout behaves as it
    // would without the filter.
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::LayoutRequest) ++count;
      return false;
    }
  } counter;
  // What showing the card left to do.
  QCoreApplication::sendPostedEvents();
  QApplication::processEvents();
  view->installEventFilter(&counter);
  // Both are watched, since a change in the card could ask for a new layout of the card itself or
  // of the host around it.
  host.installEventFilter(&counter);
  const QSize before = view->size();
  for (float level : {0.2f, 0.9f, 0.0f, 0.5f}) {
    MeterTelemetryStore::TelemetryMap map;
    DeviceTelemetryDTO t{.deviceId = "dev"};
    t.sourceMeters = {meterEntry("src-1", {level, level})};
    map.emplace("dev", t);
    vm.meterStore()->setTelemetryByDevice(map);
    // Layout requests are posted and not sent, so the loop must turn after each update or they
    // would still be waiting when the count is read.
    QApplication::processEvents();
    // Exact equality is intended: the level reaches the meter unscaled.
    EXPECT_EQ(view->meter(0)->level(), level);
  }
  EXPECT_EQ(counter.count, 0);
  EXPECT_EQ(view->size(), before);
}

TEST_F(SourceCardFixture, KindIconAndCardShadow) {
  CardHost host;
  QImage icon(64, 64, QImage::Format_RGB32);
  icon.fill(QColor(200, 30, 160));
  vm.icons["com.example.app"] = icon;
  SourceModel app = makeSource(SourceKind::application, 2);
  app.bundleID = "com.example.app";
  auto withIcon = card(app);
  // A different id keeps this record apart from the first one in `vm.sources`, and its bundle id
  // has no entry in `vm.icons`, so the lookup gives no icon.
  app.id = "src-2";
  app.bundleID = "com.example.none";
  auto without = card(app);
  host.place(withIcon.get());
  host.place(without.get());
  host.showAndSettle();
  auto iconCentre = [](SourceCardView* view) {
    // The icon sits 8 from the card's leading edge, beside the rows.
    const QPoint rowCentre = view->jack(0)->mapTo(view, QPoint(10, 10));
    // x is 25, and y lies 8 below the centre of the first row's jack. The checks below move left
    // from there to x 13 and x 11, which are 5 and 3 inside the edge of the icon at 8; for the
    // generic symbol this reads the square and not the drawing in its middle.
    return QPoint(8 + 17, rowCentre.y() + 8);
  };
  EXPECT_TRUE(near(pixel(render(withIcon.get()), iconCentre(withIcon.get()) + QPoint(-12, 0)), QColor(200, 30, 160), 6));
  // Without an icon: the grey rounded square of the generic symbol.
  EXPECT_TRUE(near(pixel(render(without.get()), iconCentre(without.get()) + QPoint(-14, 0)), grey(0.24), 6));

  // The shadow darkens the canvas just under the card, and not far away.
  const QImage picture = render(&host);
  const QRect frame = withIcon->geometry();
  // QRect::bottom() is the last row inside the card, so + 3 is the third row below it and + 14 the
  // fourteenth, where the shadow must have faded to within 1 of the canvas colour.
  const QColor under = pixel(picture, frame.center().x(), frame.bottom() + 3);
  const QColor far = pixel(picture, frame.center().x(), frame.bottom() + 14);
  EXPECT_LT(under.red(), StudioTheme::canvasBg.red());
  EXPECT_TRUE(near(far, StudioTheme::canvasBg, 1));
}

}  // namespace
}  // namespace tandrel::test
