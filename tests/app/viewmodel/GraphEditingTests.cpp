// Sources, plug-in nodes, mixers, outputs and wires of the selected device.
#include <gtest/gtest.h>

#include "support/EditingFixture.h"

namespace tandrel {
namespace {

using Role = JackEndpoint::Role;
using testing::EditingFixture;

// "src:ch>dst:ch kind" of the wires after the fixture's eight.
std::vector<std::string> newWires(const VirtualDeviceModel& d, std::size_t from = 8) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < d.wires.size(); ++i) {
    // Wires to the virtual output carry an empty target id, printed here as "VO". The last number
    // is the raw kind, so "S:0>O:1 1" is a source wired to a monitor. A higher starting index
    // skips wires that were already checked.
    const WireModel& w = d.wires[i];
    out.push_back(w.srcNodeId + ":" + std::to_string(w.srcChannel) + ">" + (w.dstNodeId.empty() ? "VO" : w.dstNodeId) +
                  ":" + std::to_string(w.dstChannel) + " " + std::to_string(rawValue(w.kind)));
  }
  return out;
}

class Sources : public EditingFixture {
 protected:
  // New sources are appended, so this is the one added last. It is looked up on each call and
  // follows later additions.
  const SourceModel& last() const { return dev().sources.back(); }
};

TEST_F(Sources, NewSourcesAreWiredToTheFirstTwoVirtualOutputChannels) {
  vm->addHardwareSource(testing::audioDevice("iface", "Interface", 8, 0));
  EXPECT_EQ(last().channels, 8);
  EXPECT_EQ(last().deviceUID, "iface");
  EXPECT_EQ(last().displayName, "Interface");
  // Eight channels still give two wires, one for each of the first two channels.
  EXPECT_EQ(newWires(dev()), (std::vector<std::string>{last().id + ":0>VO:0 0", last().id + ":1>VO:1 0"}));
  EXPECT_FALSE(last().canvasX) << "Basic layout: no position";
  vm->addHardwareSource(testing::audioDevice("mono", "Mono", 1, 0));
  EXPECT_EQ(newWires(dev(), 10), std::vector<std::string>{last().id + ":0>VO:0 0"});
  // A device that reports no inputs still becomes a source with one channel, and 64 inputs are cut
  // to 32.
  vm->addHardwareSource(testing::audioDevice("none", "None", 0, 0));
  EXPECT_EQ(last().channels, 1);
  vm->addHardwareSource(testing::audioDevice("wide", "Wide", 64, 0));
  EXPECT_EQ(last().channels, 32);
  // A 1-channel virtual output takes one wire of a stereo source.
  vm->setVirtualOutputEnabled(true, 1);
  // Taken after the narrowing, which itself removes the wires into channel 1; an earlier count
  // would make the new wire's index wrong.
  const std::size_t before = dev().wires.size();
  vm->addApplicationSource({.pid = 42, .bundleID = "com.app", .name = "App", .isAudioRunning = true});
  EXPECT_EQ(last().kind, SourceKind::application);
  EXPECT_EQ(last().pidHint, 42);
  EXPECT_EQ(last().channels, 2);
  EXPECT_EQ(newWires(dev(), before), std::vector<std::string>{last().id + ":0>VO:0 0"});
}

TEST_F(Sources, WithTheVirtualOutputOffTheFirstMonitorIsWiredEvenWhenDisabled) {
  // The first monitor is disabled while the second stays enabled, so the test can tell "first"
  // from "first enabled".
  vm->updatePhysicalOutput("O", [](MonitorModel& m) { m.enabled = false; });
  vm->addPhysicalOutput(testing::audioDevice("spk2", "Second", 0, 2));
  vm->setVirtualOutputEnabled(false);
  const std::size_t before = dev().wires.size();
  vm->addApplicationSource({.pid = 1, .bundleID = "b", .name = "B", .isAudioRunning = true});
  EXPECT_EQ(newWires(dev(), before), (std::vector<std::string>{last().id + ":0>O:0 1", last().id + ":1>O:1 1"}));
  // No monitor either: no wire, but still a push and a save.
  vm->removePhysicalOutput("O");
  // With O gone, the former second monitor has index 0.
  vm->removePhysicalOutput(dev().monitors[0].id);
  // Forgets the calls and saves of the preparation, so that the final check sees the effect of the
  // last addition alone.
  resetRecord();
  const std::size_t count = dev().wires.size();
  vm->addHardwareSource(testing::audioDevice("m", "M", 2, 0));
  EXPECT_EQ(dev().wires.size(), count);
  expectStructural("no wire");
}

TEST_F(Sources, OnePassThruSourceAsWideAsTheEngineAllows) {
  // The device starts with 2 channels, so 2 + 38 = 40 is cut to 32.
  vm->addVirtualOutputChannels(38);  // clamped to 32
  EXPECT_EQ(dev().outputChannels, 32);
  vm->addPassThruSource();
  EXPECT_EQ(last().kind, SourceKind::passThru);
  EXPECT_EQ(last().channels, 32);
  EXPECT_EQ(last().displayName, "Pass-Thru");
  // Even a source of 32 channels is wired on its first two.
  EXPECT_EQ(newWires(dev()).size(), 2u);
  resetRecord();
  vm->addPassThruSource();
  expectNothing("a second pass-through source");
}

TEST_F(Sources, AdvancedLayoutPlacesNewSourcesBelowTheLowest) {
  vm->setDeviceAdvancedMode(true);  // S at (24, 20)
  vm->addHardwareSource(testing::audioDevice("m", "M", 2, 0));
  EXPECT_EQ(last().canvasX, 24.0);
  // Each new source goes 230 below the lowest one: 20 + 230 = 250, then 250 + 230 = 480.
  EXPECT_EQ(last().canvasY, 250.0);
  vm->addPassThruSource();
  EXPECT_EQ(last().canvasY, 480.0);
}

TEST_F(Sources, VolumesAreClampedAndRemovalTakesTheSourcesWires) {
  vm->setSourceVolume("S", 1.5f);
  EXPECT_EQ(dev().sources[0].volume, 1.0f);
  vm->setSourceVolume("S", -0.2f);
  EXPECT_EQ(dev().sources[0].volume, 0.0f);
  // The engine receives the clamped values, not the 1.5 and -0.2 that were passed in.
  EXPECT_EQ(h.bridge->calls("setSourceVolume"), (std::vector<std::string>{"setSourceVolume 1 S D", "setSourceVolume 0 S D"}));
  // The callback edits the source freely; clamping follows afterwards, so 3.0 cannot get into the
  // model this way either.
  vm->updateSource("S", [](SourceModel& s) { s.volume = 3.0f; s.muteWhenCapturing = true; });
  EXPECT_EQ(dev().sources[0].volume, 1.0f);
  EXPECT_TRUE(h.pushedDevices()[0].sources[0].muteWhenCapturing);
  vm->toggleSourceExpanded("S");
  EXPECT_FALSE(dev().sources[0].isOptionsExpanded);
  vm->removeSource("S");
  EXPECT_TRUE(dev().sources.empty());
  // W1 and W2 were the wires leaving S; the rest of the graph keeps its order.
  EXPECT_EQ(wireIds(), (std::vector<std::string>{"W3", "W4", "W5", "W6", "W7", "W8"}));
}

class Plugins : public EditingFixture {};

TEST_F(Plugins, AddingEitherFormatMakesAnUnwiredStereoNode) {
  vm->addVST3Node(testing::plugin("Reverb", "au", "AU:61756678:72766262:61706C65"));
  const VST3NodeModel& n = dev().vst3Nodes.back();
  EXPECT_EQ(n.pluginFormat, "au");
  EXPECT_EQ(n.classUID, "AU:61756678:72766262:61706C65");
  EXPECT_EQ(n.name, "Reverb");
  EXPECT_EQ(n.bundlePath, "/p/Reverb");
  // Two in and two out is the starting assumption for both formats; telemetry later replaces it
  // with what the running instance reports.
  EXPECT_EQ(n.inputChannels, 2);
  EXPECT_EQ(n.outputChannels, 2);
  EXPECT_EQ(dev().wires.size(), 8u);
  EXPECT_FALSE(n.canvasX);
}

TEST_F(Plugins, AdvancedLayoutStacksPluginsAndMixersInTheMiddleColumn) {
  // The fixture's own plug-in and mixer are removed first, so that the column is empty and the
  // first node lands at its top, y 30.
  vm->removeVST3Node("N");
  vm->removeMixerNode("M");
  vm->setDeviceAdvancedMode(true);
  vm->addVST3Node(testing::plugin("A"));
  EXPECT_EQ(dev().vst3Nodes.back().canvasX, 342.0);
  EXPECT_EQ(dev().vst3Nodes.back().canvasY, 30.0);
  vm->addMixerNode();
  vm->updateMixerCanvasPosition(dev().mixerNodes.back().id, 342, 250);
  vm->updateVST3CanvasPosition(dev().vst3Nodes.back().id, 342, 100);
  vm->addVST3Node(testing::plugin("B"));
  // Plug-ins and mixers share the column, so the lowest of both counts: the mixer at 250 gives
  // 480. Looking at the plug-ins alone would give 100 + 230 = 330, on top of the mixer.
  EXPECT_EQ(dev().vst3Nodes.back().canvasY, 480.0);
  vm->addMixerNode();
  // Now the new plug-in at 480 is the lowest, and 480 + 230 = 710.
  EXPECT_EQ(dev().mixerNodes.back().canvasY, 710.0);
}

TEST_F(Plugins, RemovalTakesWiresThumbnailAndItsFile) {
  h.bridge->answer([](auto& a) { a.thumbnails["N"] = testing::pngBytes(); });
  vm->refreshVST3Thumbnail("N");
  // Both the file and the image in memory must exist first, or the checks after the removal would
  // pass without proving anything.
  ASSERT_TRUE(h.exists("thumbs/N.png"));
  ASSERT_EQ(vm->vst3Thumbnails().count("N"), 1u);
  vm->removeVST3Node("N");
  EXPECT_TRUE(dev().vst3Nodes.empty());
  // W1 to W4 touched N, as wires into it or out of it; all four go with the node.
  EXPECT_EQ(wireIds(), (std::vector<std::string>{"W5", "W6", "W7", "W8"}));
  EXPECT_EQ(vm->vst3Thumbnails().count("N"), 0u);
  EXPECT_FALSE(h.exists("thumbs/N.png"));
}

TEST_F(Plugins, BypassIsPushedAndDuplicatesCarryTheCurrentState) {
  vm->toggleVST3NodeBypass("N");
  vm->toggleVST3NodeBypass("N");
  // Each toggle is pushed by itself, even though the second restores the first state.
  EXPECT_EQ(pushes(), 2u);
  EXPECT_FALSE(dev().vst3Nodes[0].bypassed);
  vm->updateVST3CanvasPosition("N", 50, 50);
  // The original is bypassed and placed before it is copied, so the checks show that the copy
  // takes the bypass but not the position.
  vm->toggleVST3NodeBypass("N");
  // No running instance: the stored state is copied.
  h.bridge->answer([](auto& a) { a.states.clear(); });
  vm->duplicateVST3Node("N");
  ASSERT_EQ(dev().vst3Nodes.size(), 2u);
  const VST3NodeModel& copy = dev().vst3Nodes[1];
  EXPECT_NE(copy.id, "N");
  EXPECT_TRUE(copy.bypassed);
  EXPECT_TRUE(copy.enabled);
  EXPECT_FALSE(copy.canvasX);
  EXPECT_EQ(copy.name, "Gain");
  EXPECT_EQ(dev().wires.size(), 8u) << "the copy has no wires";
  // With a running instance, its current state.
  h.bridge->answer([](auto& a) { a.states["N"] = "Q1VSUkVOVA=="; });
  vm->duplicateVST3Node("N");
  // Index 1 now holds the newest copy; the first copy has moved to index 2.
  EXPECT_EQ(dev().vst3Nodes[1].stateBase64, "Q1VSUkVOVA==") << "inserted right after the original";
}

TEST_F(Plugins, OpeningTheEditorFetchesThumbnailsThreeTimesAndPublishesOnlyChanges) {
  h.bridge->answer([](auto& a) { a.thumbnails["N"] = testing::pngBytes(20, 10); });
  testing::SignalCounter published(vm, &RouterViewModel::vst3ThumbnailsChanged);
  vm->openVST3NodeEditor(dev().vst3Nodes[0]);
  EXPECT_EQ(h.bridge->calls("openEditor"), std::vector<std::string>{"openEditor N Gain"});
  // The fetches come 450, 1100 and 2300 ms after opening (450 + 650 + 1200), which gives the
  // editor time to draw.
  h.advanceMs(449);
  EXPECT_EQ(h.bridge->count("captureThumbnail"), 0u);
  h.advanceMs(1);
  EXPECT_EQ(h.bridge->count("captureThumbnail"), 1u);
  EXPECT_EQ(published.count, 1);
  // Deleting the file makes a needless second write visible: an unchanged image must not bring it
  // back.
  QFile::remove(h.path("thumbs/N.png"));
  h.advanceMs(650);
  EXPECT_EQ(h.bridge->count("captureThumbnail"), 2u);
  h.advanceMs(1200);
  EXPECT_EQ(h.bridge->count("captureThumbnail"), 3u);
  EXPECT_EQ(published.count, 1) << "the same bytes again publish nothing";
  EXPECT_FALSE(h.exists("thumbs/N.png")) << "and write nothing";
  // Unreadable bytes keep the thumbnail there is.
  h.bridge->answer([](auto& a) { a.thumbnails["N"] = {1, 2, 3}; });
  vm->refreshVST3Thumbnail("N");
  EXPECT_EQ(vm->vst3Thumbnails().at("N").size(), QSize(20, 10));
}

TEST_F(Plugins, ANodeIdThatIsNoPlainFileNameWritesNoFile) {
  // Used as file names, these would lead out of the thumbnail folder, into a subfolder, or to a
  // name made of dots. For the first, thumbs/../../outside.png ends up in the data location
  // itself.
  for (const std::string id : {"../../outside", "a/b", ".."}) {
    h.bridge->answer([&](auto& a) { a.thumbnails[id] = testing::pngBytes(); });
    vm->refreshVST3Thumbnail(id);
    EXPECT_EQ(vm->vst3Thumbnails().count(id), 1u) << "the image is still shown";
    vm->removeVST3Node(id);
  }
  EXPECT_FALSE(QFileInfo::exists(h.dataLocation() + "/outside.png"));
  EXPECT_FALSE(QFileInfo::exists(h.path("thumbs/a/b.png")));
  EXPECT_FALSE(QFileInfo::exists(h.path("thumbs/...png")));
  // Hidden files are listed too, because "...png" starts with a dot and would otherwise be
  // overlooked.
  EXPECT_EQ(QDir(h.path("thumbs")).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

class Mixers : public EditingFixture {
 protected:
  // This is the fixture's mixer "M", as long as it has not been removed.
  const MixerNodeModel& mixer() const { return dev().mixerNodes[0]; }
};

TEST_F(Mixers, NamesFollowTheCountAndRemovalClosesTheDrawer) {
  vm->addMixerNode();
  vm->addMixerNode();
  // The fixture already has one mixer, so the number of a new one is the current count plus one.
  EXPECT_EQ(dev().mixerNodes[1].name, "Mixer 2");
  EXPECT_EQ(dev().mixerNodes[2].name, "Mixer 3");
  EXPECT_EQ(dev().mixerNodes[2].masterFader, 0.8f);
  EXPECT_EQ(dev().mixerNodes[2].channels.size(), 8u);
  vm->removeMixerNode(dev().mixerNodes[1].id);
  vm->addMixerNode();
  // After the removal two mixers are left, so the new one is again numbered 2 + 1 = 3. Names can
  // therefore repeat, and mixers are told apart by id.
  EXPECT_EQ(dev().mixerNodes[2].name, "Mixer 3");
  vm->setSelectedMixerId(std::string("M"));
  vm->removeMixerNode("M");
  EXPECT_FALSE(vm->selectedMixerId());
  // W3 to W8 all touched M, leaving the two wires from the source into the plug-in.
  EXPECT_EQ(wireIds(), (std::vector<std::string>{"W1", "W2"}));
}

TEST_F(Mixers, LinkedFadersMoveBothStripsPansAndMutesOnlyOne) {
  vm->updateMixerChannelFader("M", 0, 0.3f);
  vm->updateMixerChannelPan("M", 0, 0.2f);
  // The strips get different faders before linking, so the test can see which one wins.
  vm->updateMixerChannelFader("M", 1, 0.9f);
  h.bridge->clearCalls();
  vm->toggleMixerStereoLink("M", 0);
  EXPECT_EQ(mixer().channels[0].pan, -1.0f);
  EXPECT_EQ(mixer().channels[1].pan, 1.0f);
  // Linking copies the fader of the left strip to the right one and pans the pair hard left and
  // right; the 0.9 and the pan of 0.2 are lost.
  EXPECT_EQ(mixer().channels[1].fader, 0.3f);
  // 0.300000012 is the float nearest to 0.3, printed with nine digits. One call is sent for each
  // strip of the pair.
  EXPECT_EQ(h.bridge->calls(), (std::vector<std::string>{"setMixerChannel 0 0.300000012 -1 unmuted M D",
                                                         "setMixerChannel 1 0.300000012 1 unmuted M D"}));
  h.bridge->clearCalls();
  vm->toggleMixerStereoLink("M", 0);  // unlinking sends nothing
  EXPECT_TRUE(h.bridge->calls().empty());
  // The right strip does not return to the 0.9 it had before linking.
  EXPECT_EQ(mixer().channels[1].fader, 0.3f);
  // The second argument is a pair, not a channel: pair 1 holds channels 2 and 3, as the calls
  // below show.
  vm->toggleMixerStereoLink("M", 1);
  vm->toggleMixerChannelMute("M", 3);
  h.bridge->clearCalls();
  // Moving the right strip moves the left one as well, so the link works from either side. The
  // mute on channel 3 stays with that strip.
  vm->updateMixerChannelFader("M", 3, 0.5f);
  EXPECT_EQ(h.bridge->calls(), (std::vector<std::string>{"setMixerChannel 2 0.5 -1 unmuted M D",
                                                         "setMixerChannel 3 0.5 1 muted M D"}));
  vm->updateMixerChannelPan("M", 3, 0.0f);
  EXPECT_EQ(mixer().channels[2].pan, -1.0f);
  EXPECT_EQ(mixer().channels[3].pan, 0.0f);
  // A pan differing from hard right does not dissolve the link.
  EXPECT_TRUE(mixer().stereoLinkedPairs[1]);
  vm->updateMixerChannelPan("M", 4, 7.0f);
  EXPECT_EQ(mixer().channels[4].pan, 1.0f);
}

TEST_F(Mixers, BypassMasterAndNameStayLive) {
  vm->toggleMixerBypass("M");
  EXPECT_TRUE(mixer().bypassed);
  vm->updateMixerMasterFader("M", 1.7f);
  EXPECT_EQ(mixer().masterFader, 1.0f);
  // Surrounding spaces and the line break are trimmed from the name.
  vm->renameMixerNode("M", "  Drums \n");
  EXPECT_EQ(mixer().name, "Drums");
  // None of the three edits pushes the whole graph, so playback is not rebuilt for them.
  EXPECT_EQ(pushes(), 0u);
}

class Outputs : public EditingFixture {
 protected:
  // Gives each of the four virtual output channels a wire from a source, a plug-in and a mixer. A
  // connection that exists already is not added twice, so callers must measure the total instead
  // of computing it.
  void wireAllChannels() {
    vm->addVirtualOutputChannels(2);  // 4 channels
    for (std::int64_t ch = 0; ch < 4; ++ch) {
      vm->connectEndpoints(JackEndpoint(Role::sourceOut("S", 0)), JackEndpoint(Role::virtualOutIn(ch)));
      vm->connectEndpoints(JackEndpoint(Role::vstOut("N", 0)), JackEndpoint(Role::virtualOutIn(ch)));
      vm->connectEndpoints(JackEndpoint(Role::mixerOut("M", 1)), JackEndpoint(Role::virtualOutIn(ch)));
    }
    // This wire also ends at a channel 3, but on monitor O. Being the last one added, it can be
    // checked through back() after the narrowing.
    vm->connectEndpoints(JackEndpoint(Role::sourceOut("S", 1)), JackEndpoint(Role::physicalOutIn("O", 3)));
  }
  std::vector<std::int64_t> virtualOutChannels() const {
    std::vector<std::int64_t> out;
    for (const auto& w : dev().wires)
      if (w.dstNodeId.empty()) out.push_back(w.dstChannel);
    return out;
  }
};

TEST_F(Outputs, NarrowingTheVirtualOutputRemovesExactlyTheWiresBeyondIt) {
  wireAllChannels();
  const std::size_t total = dev().wires.size();
  vm->removeVirtualOutputChannels(1);
  EXPECT_EQ(dev().outputChannels, 3);
  EXPECT_EQ(dev().wires.size(), total - 3) << "source, plug-in and mixer wires into channel 3";
  EXPECT_EQ(dev().wires.back().dstNodeId, "O") << "a monitor's channel 3 is not the virtual output's";
  vm->removeVirtualOutputChannels(10);
  // 3 - 10 would be negative; the width stops at 1, so an enabled virtual output keeps a channel.
  EXPECT_EQ(dev().outputChannels, 1);
  for (std::int64_t ch : virtualOutChannels()) EXPECT_EQ(ch, 0);
  // Subtracting the smallest 64-bit value would overflow, as its positive counterpart does not
  // exist. The result is held at the largest value and then cut to 32.
  vm->removeVirtualOutputChannels(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(dev().outputChannels, 32) << "saturating, then clamped";
}

TEST_F(Outputs, WideningSwitchesOnAndClampsTo32) {
  // A count given while switching off is still stored; 31 + 2 = 33 then exceeds the limit by one.
  vm->setVirtualOutputEnabled(false, 31);
  vm->addVirtualOutputChannels(2);
  EXPECT_TRUE(dev().virtualOutputEnabled);
  EXPECT_EQ(dev().outputChannels, 32);
  // 32 plus the largest 64-bit value must not wrap round to a negative width, which would clamp to
  // 1.
  vm->addVirtualOutputChannels(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(dev().outputChannels, 32);
  vm->setVirtualOutputEnabled(true, 0);
  EXPECT_EQ(dev().outputChannels, 1);
  vm->setVirtualOutputEnabled(true, 99);
  EXPECT_EQ(dev().outputChannels, 32);
}

TEST_F(Outputs, SettingAChannelCountDropsWiresToChannelsThatNoLongerExist) {
  vm->setVirtualOutputEnabled(false);
  EXPECT_EQ(dev().outputChannels, 2) << "switching off without a count keeps the width";
  vm->setVirtualOutputEnabled(true, 1);
  // Of the two wires into the virtual output, the one into channel 1 no longer has a target.
  EXPECT_EQ(virtualOutChannels(), std::vector<std::int64_t>{0});
  // The pushed copy is checked as well as the model, since wires have to be dropped before the
  // push and not after it.
  for (const auto& device : h.pushedDevices())
    for (const auto& w : device.wires)
      if (w.dstNodeId.empty()) {
        EXPECT_LT(w.dstChannel, device.outputChannels) << "no dangling wire is pushed";
      }
  // The fixture's eight wires less the one dropped.
  EXPECT_EQ(h.savedSettings().devices[0].wires.size(), 7u);
  vm->toggleVirtualOutputEnabled();
  EXPECT_FALSE(dev().virtualOutputEnabled);
  // Switching off hides the output without losing its connections, so switching on again restores
  // them.
  EXPECT_EQ(virtualOutChannels().size(), 1u) << "wires stay while it is off";
}

TEST_F(Outputs, NewMonitorsAreWiredFromTheFirstSourceAndPlaced) {
  vm->addPhysicalOutput(testing::audioDevice("spk2", "Second", 0, 0));
  const MonitorModel& m = dev().monitors.back();
  // A device reporting no outputs becomes a monitor with one channel, and so gets one wire from
  // the source.
  EXPECT_EQ(m.channels, 1);
  EXPECT_EQ(m.deviceUID, "spk2");
  EXPECT_EQ(m.displayName, "Second");
  EXPECT_EQ(newWires(dev()), std::vector<std::string>{"S:0>" + m.id + ":0 1"});
  vm->setDeviceAdvancedMode(true);  // VO at y 20, O at y 257, the second below it at 257 + 227
  vm->addPhysicalOutput(testing::audioDevice("spk3", "Third", 0, 64));
  EXPECT_EQ(dev().monitors.back().channels, 32);
  EXPECT_EQ(dev().monitors.back().canvasX, 660.0);
  EXPECT_EQ(dev().monitors.back().canvasY, 257.0 + 227.0 + 230.0);
  // Index 9 skips the fixture's eight wires and the single wire of the second monitor. The
  // 32-channel monitor gets two.
  EXPECT_EQ(newWires(dev(), 9).size(), 2u);
  vm->removePhysicalOutput("O");
  // O had two of the fixture's eight wires, leaving 6; the two added monitors contribute 1 + 2.
  EXPECT_EQ(wireIds().size(), 6u + 3u) << "only the wires into O";
  vm->setPhysicalOutputVolume(dev().monitors[0].id, 2.0f);
  EXPECT_EQ(dev().monitors[0].volume, 1.0f);
  vm->togglePhysicalOutputExpanded(dev().monitors[0].id);
  EXPECT_FALSE(dev().monitors[0].isOptionsExpanded);
  // A device without sources gets no wire; placement follows the virtual
  // output when no monitor is placed.
  vm->applyBuiltInPreset(PresetGuideKind::zoom, std::nullopt, std::nullopt, false, {});
  vm->setDeviceAdvancedMode(true);
  vm->addPhysicalOutput(testing::audioDevice("spk", "S", 0, 2));
  EXPECT_TRUE(dev().wires.empty());
  // The virtual output sits at y 20, so the first monitor goes to 20 + 230 = 250.
  EXPECT_EQ(dev().monitors.back().canvasY, 250.0);
}

class Wiring : public EditingFixture {};

TEST_F(Wiring, EveryRolePairMakesItsKindInEitherOrderOrNothing) {
  using C = Role::Case;
  // Three of these roles are outputs and four are inputs. The ids name no nodes of the device,
  // which shows that connecting checks the roles and not whether the nodes exist.
  const std::vector<Role> roles = {Role::sourceOut("s", 0), Role::vstIn("v", 1),     Role::vstOut("w", 0),
                                   Role::mixerIn("m", 2),   Role::mixerOut("x", 1), Role::virtualOutIn(3),
                                   Role::physicalOutIn("o", 1)};
  // Keys are written output first, so a pair dragged the other way round is found by swapping its
  // ends. The values are the raw wire kinds.
  const std::map<std::pair<C, C>, int> kinds = {
      {{C::sourceOut, C::vstIn}, 2},     {{C::sourceOut, C::mixerIn}, 6},   {{C::sourceOut, C::virtualOutIn}, 0},
      {{C::sourceOut, C::physicalOutIn}, 1}, {{C::vstOut, C::vstIn}, 3},    {{C::vstOut, C::mixerIn}, 7},
      {{C::vstOut, C::virtualOutIn}, 4}, {{C::vstOut, C::physicalOutIn}, 5}, {{C::mixerOut, C::vstIn}, 8},
      {{C::mixerOut, C::mixerIn}, 9},    {{C::mixerOut, C::virtualOutIn}, 10}, {{C::mixerOut, C::physicalOutIn}, 11}};
  int made = 0;
  for (const Role& a : roles) {
    for (const Role& b : roles) {
      SCOPED_TRACE(std::to_string(int(a.kind())) + " to " + std::to_string(int(b.kind())));
      // Both the selection and the record are cleared for each pair, so a leftover from the
      // previous pair cannot pass for a result of this one.
      vm->setSelectedWireId(std::nullopt);
      resetRecord();
      const std::size_t before = dev().wires.size();
      vm->connectEndpoints(JackEndpoint(a, QPointF(1, 2)), JackEndpoint(b));
      const auto forward = kinds.find({a.kind(), b.kind()});
      const auto backward = kinds.find({b.kind(), a.kind()});
      // Two outputs, two inputs or a role paired with itself match in neither order. That covers
      // 25 of the 49 pairs.
      if (forward == kinds.end() && backward == kinds.end()) {
        EXPECT_EQ(dev().wires.size(), before);
        expectNothing("refused");
        continue;
      }
      // The wire must run from output to input, whichever end the drag began at.
      const Role& out = forward != kinds.end() ? a : b;
      const Role& in = forward != kinds.end() ? b : a;
      const int kind = forward != kinds.end() ? forward->second : backward->second;
      // A permitted pair that adds nothing has met its own wire, made earlier in the opposite
      // order.
      if (dev().wires.size() == before) {
        EXPECT_EQ(pushes(), 0u) << "a duplicate changes nothing";
        EXPECT_FALSE(vm->selectedWireId()) << "not even the selection";
        continue;
      }
      ++made;
      const WireModel& w = dev().wires.back();
      EXPECT_EQ(rawValue(w.kind), kind);
      EXPECT_EQ(w.srcNodeId, out.nodeId());
      EXPECT_EQ(w.srcChannel, out.channel());
      EXPECT_EQ(w.dstNodeId, in.nodeId());
      EXPECT_EQ(w.dstChannel, in.channel());
      EXPECT_EQ(vm->selectedWireId(), w.id);
      expectStructural("a wire");
    }
  }
  // The 24 permitted orderings are 12 pairs seen twice: the first makes the wire, the second is
  // refused as a duplicate.
  EXPECT_EQ(made, 12) << "each pair once; the reverse order is a duplicate";
}

TEST_F(Wiring, LoopsOnOneNodeAreRefusedOtherNodesAndChannelsAreNot) {
  // The channels differ in both attempts, so it is the shared node that forbids the wire, not an
  // identical jack.
  vm->connectEndpoints(JackEndpoint(Role::vstOut("N", 0)), JackEndpoint(Role::vstIn("N", 1)));
  vm->connectEndpoints(JackEndpoint(Role::mixerOut("M", 0)), JackEndpoint(Role::mixerIn("M", 3)));
  EXPECT_EQ(dev().wires.size(), 8u);
  // M2 and X name no node in the device, and the wires are stored all the same.
  vm->connectEndpoints(JackEndpoint(Role::mixerOut("M", 0)), JackEndpoint(Role::mixerIn("M2", 3)));
  vm->connectEndpoints(JackEndpoint(Role::vstOut("N", 0)), JackEndpoint(Role::vstIn("X", 1)));
  // Same nodes, another channel pair: a second wire; channels beyond the
  // nodes' counts are stored as given.
  vm->connectEndpoints(JackEndpoint(Role::sourceOut("S", 0)), JackEndpoint(Role::vstIn("N", 1)));
  vm->connectEndpoints(JackEndpoint(Role::sourceOut("S", 5)), JackEndpoint(Role::virtualOutIn(7)));
  EXPECT_EQ(newWires(dev()), (std::vector<std::string>{"M:0>M2:3 9", "N:0>X:1 3", "S:0>N:1 2", "S:5>VO:7 0"}));
  // From a physical output's jack to a source's: the wire runs source to monitor.
  vm->connectEndpoints(JackEndpoint(Role::physicalOutIn("O", 1)), JackEndpoint(Role::sourceOut("S", 0)));
  // Index 12 skips the fixture's eight wires and the four just checked.
  EXPECT_EQ(newWires(dev(), 12), std::vector<std::string>{"S:0>O:1 1"});
  vm->connectEndpoints(JackEndpoint(Role::virtualOutIn(2)), JackEndpoint(Role::mixerOut("x", 1)));
  EXPECT_EQ(newWires(dev(), 13), std::vector<std::string>{"x:1>VO:2 10"});
}

TEST_F(Wiring, RemovingClearsTheSelectionAndAlwaysPushes) {
  vm->setSelectedWireId(std::string("W3"));
  resetRecord();
  vm->removeWire("W3");
  EXPECT_FALSE(vm->selectedWireId());
  expectStructural("remove");
  vm->setSelectedWireId(std::string("W4"));
  resetRecord();
  vm->removeWire("W5");
  // Removing a wire that is not selected leaves the selection alone.
  EXPECT_EQ(vm->selectedWireId(), "W4");
  resetRecord();
  vm->deleteSelectedWireOrClear();
  EXPECT_FALSE(vm->selectedWireId());
  // W3 and W5 were removed by id and W4 through the selection.
  EXPECT_EQ(wireIds(), (std::vector<std::string>{"W1", "W2", "W6", "W7", "W8"}));
  expectStructural("delete selected");
  // A selection naming no wire is dropped, with a push and a save.
  vm->setSelectedWireId(std::string("stale"));
  resetRecord();
  vm->deleteSelectedWireOrClear();
  EXPECT_FALSE(vm->selectedWireId());
  expectStructural("stale");
}

}  // namespace
}  // namespace tandrel
