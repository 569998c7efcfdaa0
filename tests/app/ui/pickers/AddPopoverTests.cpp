// The add-source and add-output popovers over the view model.
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <functional>

#include "PickerTestSupport.h"
#include "pickers/AddPopovers.h"

namespace tandrel::test {
namespace {

using pickers::AddOutputPopover;
using pickers::AddSourcePopover;

std::vector<AudioDeviceDTO> hardware() {
  return {device("usb.mic", "USB Mic", 1, 0, "Acme"), device("speakers", "Studio Speakers", 0, 2, "Mic Corp"),
          device("iface", "Scarlett 4i4", 4, 4), device("wide", "Big Interface", 64, 0)};
}

std::vector<RunningAppDTO> apps() {
  return {app(101, "com.acme.recorder", "Recorder", true), app(102, "com.acme.player", "Jukebox", false),
          app(103, "org.other.mail", "Mail", false)};
}

class AddSource : public PickerTest {
 protected:
  AddSourcePopover* open() {
    presenter->openAddSource(anchor);
    AddSourcePopover* popover = presenter->addSourcePopover();
    EXPECT_TRUE(popover && popover->isVisible());
    return popover;
  }
  static QStringList rowTexts(const std::vector<QAbstractButton*>& rows) {
    QStringList texts;
    for (QAbstractButton* row : rows) texts << visibleTexts(row).join(QStringLiteral("|"));
    return texts;
  }
};

TEST_F(AddSource, listsInputsAndApplicationsAndFiltersBySearch) {
  discover(hardware(), apps());
  start();
  AddSourcePopover* popover = open();
  EXPECT_EQ(visibleTexts(popover).first(), "Add Audio Source");
  EXPECT_EQ(popover->searchField()->placeholderText(), "Search apps or hardware...");
  EXPECT_EQ(popover->width(), 315);
  // Output-only devices are never offered; the channel count uses "%lld ch".
  EXPECT_EQ(rowTexts(popover->hardwareButtons()),
            QStringList({"USB Mic|1 ch", "Scarlett 4i4|4 ch", "Big Interface|64 ch"}));
  EXPECT_EQ(rowTexts(popover->appButtons()), QStringList({"Recorder|Active", "Jukebox", "Mail"}));
  EXPECT_EQ(popover->appButtons()[0]->findChildren<QWidget*>(QStringLiteral("activeDot")).size(), 1);
  EXPECT_TRUE(popover->appButtons()[1]->findChildren<QWidget*>(QStringLiteral("activeDot")).isEmpty());

  struct Case {
    const char* search;
    QStringList hardware;
    QStringList apps;
  };
  const Case cases[] = {
      {"  \n ", {"USB Mic|1 ch", "Scarlett 4i4|4 ch", "Big Interface|64 ch"}, {"Recorder|Active", "Jukebox", "Mail"}},
      // Only names of devices are searched: not the manufacturer "Mic Corp".
      {"MIC", {"USB Mic|1 ch"}, {}},
      // A bundle-id fragment lists every application of that vendor.
      {"com.acme", {}, {"Recorder|Active", "Jukebox"}},
      {"nothing matches", {}, {}},
  };
  for (const Case& c : cases) {
    popover->searchField()->setText(QString::fromUtf8(c.search));
    EXPECT_EQ(rowTexts(popover->hardwareButtons()), c.hardware) << c.search;
    EXPECT_EQ(rowTexts(popover->appButtons()), c.apps) << c.search;
    EXPECT_EQ(popover->hardwareTitle()->isVisibleTo(popover), !c.hardware.isEmpty()) << c.search;
    EXPECT_EQ(popover->appsTitle()->isVisibleTo(popover), !c.apps.isEmpty()) << c.search;
    EXPECT_TRUE(popover->passThruButton()->isVisibleTo(popover)) << "the pass-through entry is never filtered";
  }
  EXPECT_EQ(popover->hardwareTitle()->text(), "Hardware Inputs");
  EXPECT_EQ(popover->appsTitle()->text(), "Running Applications");
}

TEST_F(AddSource, eachTapAddsOneSourceAndClosesThePopover) {
  discover(hardware(), apps());
  start();
  const std::size_t before = selected().sources.size();

  AddSourcePopover* popover = open();
  click(popover->hardwareButtons()[1]);
  EXPECT_FALSE(presenter->showAddSource().value());
  flushDeletes();
  EXPECT_EQ(presenter->addSourcePopover(), nullptr);
  ASSERT_EQ(selected().sources.size(), before + 1);
  EXPECT_EQ(selected().sources.back().deviceUID, "iface");
  EXPECT_EQ(selected().sources.back().channels, 4);

  // The same device again gives a second, separate source.
  click(open()->hardwareButtons()[1]);
  flushDeletes();
  ASSERT_EQ(selected().sources.size(), before + 2);
  EXPECT_EQ(selected().sources.back().deviceUID, "iface");

  click(open()->appButtons()[0]);
  flushDeletes();
  ASSERT_EQ(selected().sources.size(), before + 3);
  EXPECT_EQ(selected().sources.back().bundleID, "com.acme.recorder");

  // The default device already has a pass-through source: nothing is added,
  // and the popover still closes.
  click(open()->passThruButton());
  flushDeletes();
  EXPECT_EQ(selected().sources.size(), before + 3);
  EXPECT_FALSE(presenter->showAddSource().value());
}

TEST_F(AddSource, refreshKeepsItOpenAndNewDiscoveryFillsIt) {
  discover({device("usb.mic", "USB Mic", 1, 0)});
  start();
  h.bridge->clearCalls();
  AddSourcePopover* popover = open();
  EXPECT_EQ(h.bridge->count("enumerateAudioDevices"), 0u) << "the pass runs in the background";
  h.settle();
  EXPECT_EQ(h.bridge->count("enumerateAudioDevices"), 1u) << "coming on screen starts a discovery pass";

  discover({device("usb.mic", "USB Mic", 1, 0), device("new", "New Interface", 2, 2)}, apps());
  click(popover->refreshButton());
  click(popover->refreshButton());
  h.settle();
  EXPECT_EQ(h.bridge->count("enumerateAudioDevices"), 2u) << "a second tap during a pass starts no second pass";
  ASSERT_EQ(presenter->addSourcePopover(), popover);
  EXPECT_TRUE(popover->isVisible());
  EXPECT_EQ(popover->hardwareButtons().size(), 2u);
  EXPECT_EQ(popover->appButtons().size(), 3u);
}

TEST_F(AddSource, applicationIconsComeFromTheViewModelWithASymbolFallback) {
  discover({}, apps());
  h.bridge->answer([](auto& a) { a.icons["com.acme.recorder"] = testing::pngBytes(16, 16, 0xffff0000); });
  start();
  AddSourcePopover* popover = open();
  auto symbols = [](QAbstractButton* row) {
    QStringList names;
    for (auto* view : row->findChildren<pickers::SymbolView*>()) names << view->symbol();
    return names;
  };
  EXPECT_TRUE(symbols(popover->appButtons()[0]).isEmpty()) << "the application's own icon";
  EXPECT_EQ(symbols(popover->appButtons()[1]), QStringList{"app.fill"});
}

class AddOutput : public PickerTest {
 protected:
  AddOutputPopover* open() {
    presenter->openAddOutput(anchor);
    AddOutputPopover* popover = presenter->addOutputPopover();
    EXPECT_TRUE(popover && popover->isVisible());
    return popover;
  }
};

TEST_F(AddOutput, virtualEntriesFollowTheSelectedDevice) {
  discover(hardware());
  start();
  AddOutputPopover* popover = open();
  EXPECT_TRUE(popover->stereoButton()->isVisibleTo(popover));
  EXPECT_TRUE(popover->monoButton()->isVisibleTo(popover));
  EXPECT_FALSE(popover->enableButton()->isVisibleTo(popover));
  EXPECT_EQ(popover->stereoStatus()->text(), QString::fromUtf8("Tandrel Bus 1 \u2022 Currently 2 ch"));

  click(popover->stereoButton());
  flushDeletes();
  EXPECT_EQ(selected().outputChannels, 4);
  EXPECT_EQ(presenter->addOutputPopover(), nullptr);

  // 31 channels: the stereo entry and the mono entry both end at 32.
  vm().addVirtualOutputChannels(27);
  ASSERT_EQ(selected().outputChannels, 31);
  click(open()->stereoButton());
  flushDeletes();
  EXPECT_EQ(selected().outputChannels, 32);
  click(open()->monoButton());
  flushDeletes();
  EXPECT_EQ(selected().outputChannels, 32);

  // Virtual output off: only the enable entry, which turns it on with 2.
  vm().setVirtualOutputEnabled(false, 8);
  popover = open();
  EXPECT_FALSE(popover->stereoButton()->isVisibleTo(popover));
  EXPECT_TRUE(popover->enableButton()->isVisibleTo(popover));
  EXPECT_TRUE(visibleTexts(popover).contains("Expose as CoreAudio virtual device to other apps"));
  // The popover follows the view model while it is open.
  vm().setVirtualOutputEnabled(true);
  EXPECT_TRUE(popover->stereoButton()->isVisibleTo(popover));
  EXPECT_EQ(popover->stereoStatus()->text(), QString::fromUtf8("Tandrel Bus 1 \u2022 Currently 8 ch"));
  vm().setVirtualOutputEnabled(false);
  click(popover->enableButton());
  flushDeletes();
  EXPECT_TRUE(selected().virtualOutputEnabled);
  EXPECT_EQ(selected().outputChannels, 2);
}

TEST_F(AddOutput, physicalRowsAddMonitorsWiredFromTheFirstSource) {
  discover(hardware());
  start();
  AddOutputPopover* popover = open();
  QStringList rows;
  for (QAbstractButton* row : popover->physicalButtons()) rows << visibleTexts(row).join('|');
  // Input-only devices are never offered; a device with both is.
  EXPECT_EQ(rows, QStringList({"Studio Speakers|2 ch", "Scarlett 4i4|4 ch"}));
  EXPECT_FALSE(popover->emptyPhysicalText()->isVisibleTo(popover));

  const std::string firstSource = selected().sources.front().id;
  click(popover->physicalButtons()[1]);
  flushDeletes();
  ASSERT_EQ(selected().monitors.size(), 1u);
  const MonitorModel monitor = selected().monitors.back();
  EXPECT_EQ(monitor.deviceUID, "iface");
  EXPECT_EQ(monitor.channels, 4);
  int wires = 0;
  for (const WireModel& wire : selected().wires) {
    if (wire.kind == WireKind::sourceToPhysicalOut && wire.dstNodeId == monitor.id) {
      EXPECT_EQ(wire.srcNodeId, firstSource);
      EXPECT_EQ(wire.srcChannel, wire.dstChannel);
      ++wires;
    }
  }
  EXPECT_EQ(wires, 2);
  EXPECT_EQ(h.pushedDevices().back().monitors.size(), 1u) << "pushed to the engine";
}

TEST_F(AddOutput, withoutOutputDevicesShowsTheEmptyText) {
  discover({device("usb.mic", "USB Mic", 1, 0)});
  start();
  AddOutputPopover* popover = open();
  EXPECT_TRUE(popover->physicalButtons().empty());
  EXPECT_TRUE(popover->emptyPhysicalText()->isVisibleTo(popover));
  EXPECT_EQ(popover->emptyPhysicalText()->text(), "No physical hardware output devices found.");
  // No device selected: the enable entry shows, changes nothing, and closes.
  vm().setSelectedDeviceId(std::nullopt);
  EXPECT_TRUE(popover->enableButton()->isVisibleTo(popover));
  const auto devices = vm().devices();
  click(popover->enableButton());
  flushDeletes();
  EXPECT_EQ(vm().devices(), devices);
  EXPECT_FALSE(presenter->showAddOutput().value());
}

// Each popover's list shows a scroll bar only while it has more to show
// than its height: not for a short list, also when the list changes while
// the popover is open, but for a long one.
TEST_F(PickerTest, addPopoverListsShowAScrollBarOnlyWhenTheyScroll) {
  const std::vector<AudioDeviceDTO> few = {device("usb.mic", "USB Mic", 1, 0), device("speakers", "Speakers", 0, 2)};
  std::vector<AudioDeviceDTO> more = few;
  more.push_back(device("iface", "USB Audio Interface", 2, 2));
  std::vector<AudioDeviceDTO> many = more;
  for (int i = 0; i < 24; ++i) many.push_back(device("dev" + std::to_string(i), "Interface " + std::to_string(i), 2, 2));
  discover(few);
  start();
  for (const AddPopoverKind& c : addPopoverKinds()) {
    discover(few);
    vm().refreshDiscovery();
    h.settle();
    pickers::PopoverPanel* popover = openAddPopover(c);
    ASSERT_TRUE(popover);
    auto* list = popover->findChild<QScrollArea*>();
    ASSERT_TRUE(list);
    QScrollBar* bar = list->verticalScrollBar();
    // The lists it shows: as opened, after a discovery that finds one more
    // device, after an edit of the device, and after one that finds many.
    struct Step {
      const char* what;
      std::function<void()> change;
      bool scrolls;
    };
    const Step steps[] = {
        {"opened", [] {}, false},
        {"one more device", [&] { discover(more); vm().refreshDiscovery(); }, false},
        {"device edited", [&] { vm().setDeviceMasterVolume(selected().id, 0.5f); }, false},
        {"many devices", [&] { discover(many); vm().refreshDiscovery(); }, true},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(c.name) + ", " + step.what);
      step.change();
      h.settle();
      // New rows show, then the layouts and the area follow them.
      for (int i = 0; i < 4; ++i) QApplication::processEvents();
      EXPECT_EQ(bar->maximum() > 0, step.scrolls) << bar->maximum();
      EXPECT_EQ(bar->isVisible(), step.scrolls);
    }
    saveScreenshot(popover, std::string("pickers_") + c.name + "_long");
    popover->dismiss();
    h.settle();
    flushDeletes();
  }
}

// Opened in a small window from a control at its right edge, each popover
// stays inside the window: moved in from the window's side, below the
// control, no taller than the room left, its list scrolling to every item.
TEST_F(PickerTest, addPopoversStayInsideASmallWindowAndScrollToEveryItem) {
  discover(hardware(), apps());
  start();
  window.layout()->setAlignment(anchor, Qt::AlignRight);
  window.resize(400, 300);
  h.settle();
  ASSERT_EQ(window.size(), QSize(400, 300));
  const QRect inWindow(window.mapToGlobal(QPoint()), window.size());
  for (const AddPopoverKind& c : addPopoverKinds()) {
    SCOPED_TRACE(c.name);
    pickers::PopoverPanel* popover = openAddPopover(c);
    ASSERT_TRUE(popover && popover->isVisible());
    h.settle();
    // The layouts and the list follow the panel's size.
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
    const QRect onScreen(popover->mapToGlobal(QPoint()), popover->size());
    EXPECT_TRUE(inWindow.contains(onScreen)) << onScreen.x() << "," << onScreen.y() << " " << onScreen.width() << "x"
                                             << onScreen.height();
    EXPECT_GE(onScreen.top(), anchor->mapToGlobal(QPoint(0, anchor->height())).y());
    std::vector<QWidget*> items;
    for (auto* row : popover->findChildren<pickers::RowButton*>()) {
      if (row->isVisibleTo(popover)) items.push_back(row);
    }
    test::expectWheelReachesEveryItem(popover->findChild<QScrollArea*>(), items);
    saveScreenshot(popover, std::string("pickers_") + c.name + "_small_window");
    popover->dismiss();
    h.settle();
    flushDeletes();
  }
}

}  // namespace
}  // namespace tandrel::test
