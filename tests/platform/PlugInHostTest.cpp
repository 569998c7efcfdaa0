// The plug-in host, with the tests' own driver bundle: loading, the
// plug-in's devices and streams under server ids, storage that survives a
// restart of the server and of the process, real unloading, notifications,
// device IO through the driver, and configuration changes that pause IO.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "ServerTestSupport.h"
#include "testdriver/TestDriverProtocol.h"

using namespace haltest;
namespace td = testdriver;

namespace {

constexpr double kRate = 48000;
// Converts frames to clock ticks of a nanosecond. It rounds up so that an advance reaches the last
// frame: 4096 frames at 48000 are 85,333,333.3 ticks, and cutting that to 85,333,333 would stop
// just short of the eighth cycle.
uint64_t framesToTicks(double frames, double rate = kRate) {
  return static_cast<uint64_t>(std::ceil(frames * 1e9 / rate));
}

// Reads the driver's counters through an ordinary property call on the plug-in. The struct starts
// zeroed, so a failed read reports zeros besides the failed expectation.
td::Stats stats(HalObjectID plugIn) {
  td::Stats s{};
  HalPropertyAddress a = addr(td::kStats);
  uint32_t size = sizeof s;
  EXPECT_EQ(HalObjectGetPropertyData(plugIn, &a, 0, nullptr, &size, &s), kHalNoError);
  return s;
}

// RTLD_NOLOAD returns a handle only if the library is already in the process. That handle counts
// as a reference, so it is closed again; otherwise the question itself would keep the library
// loaded.
bool libraryLoaded() {
  void* handle = dlopen(HAL_TEST_DRIVER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// Collects property notifications. The mutex is there because the server can call the listener on
// its notification thread while the test reads. The object is registered by address, so a test has
// to remove the listener before it goes out of scope.
struct Heard {
  std::mutex mutex;
  std::vector<std::pair<HalObjectID, HalSelector>> calls;
  static void listener(HalObjectID object, uint32_t count, const HalPropertyAddress* addresses, void* context) {
    auto* h = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(h->mutex);
    // One call can carry several addresses, and each becomes an entry of its own.
    for (uint32_t i = 0; i < count; ++i) h->calls.emplace_back(object, addresses[i].selector);
  }
  // Compares object and selector but not scope or element. Call it after HalServerWaitIdle, or a
  // notification still on its way is missed.
  bool heard(HalObjectID object, HalSelector selector) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& c : calls)
      if (c.first == object && c.second == selector) return true;
    return false;
  }
};

// Starts a server on the stepped clock with the test bundle and an empty storage folder. Time
// moves through HalClockAdvance, which is what lets the tests expect exact cycle counts and host
// times.
class PlugInHost : public ::testing::Test {
 protected:
  void SetUp() override {
    HalTestLogsClear();
    server_ = std::make_unique<Server>(kHalClockStepped, "", HAL_TEST_PLUGIN_FOLDER, storage_.path);
    ASSERT_EQ(server_->status, kHalNoError);
    plugIn_ = plugInByBundleID(td::kBundleID);
    ASSERT_NE(plugIn_, 0u);
    loop_ = deviceByUID(td::kLoopUID);
    ASSERT_NE(loop_, 0u);
  }
  // Declared before the server because members are destroyed in reverse order: the server goes
  // first, while its storage folder still exists.
  TempFolder storage_;
  std::unique_ptr<Server> server_;
  // These ids hold for one run of the server. A test that restarts it has to look them up again.
  HalObjectID plugIn_ = 0, loop_ = 0;
};

TEST_F(PlugInHost, LoadsTheBundleAndShowsItsObjectsUnderServerIds) {
  // After a restart no server id can match the driver's own small ids.
  HalTestLogsClear();
  ASSERT_EQ(HalServerRestart(), kHalNoError);
  // The ids found in SetUp belong to the server run that has just ended.
  plugIn_ = plugInByBundleID(td::kBundleID);
  loop_ = deviceByUID(td::kLoopUID);
  const auto loads = HalTestPlugInLoads();
  // The log was cleared before the restart, so the load from SetUp doesn't count here.
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].status, kHalNoError) << loads[0].message;
  EXPECT_EQ(loads[0].bundleID, td::kBundleID);
  EXPECT_EQ(loads[0].plugIn, plugIn_);
  EXPECT_EQ(getIDs(kHalSystemObject, kHalPropPlugInList), std::vector<HalObjectID>{plugIn_});
  EXPECT_EQ(getU32(plugIn_, kHalPropClass), uint32_t(kHalClassPlugIn));
  EXPECT_EQ(getString(plugIn_, kHalPropBundleID), td::kBundleID);
  EXPECT_EQ(getString(plugIn_, kHalPropManufacturer), "Tandrel Tests");
  // One and not two, although the server has started twice: the counter lives in the library, and
  // the restart loaded a fresh image of it.
  EXPECT_EQ(stats(plugIn_).initializeCount, 1u);

  // The plug-in's device follows the simulated ones in the system's list.
  const auto devices = getIDs(kHalSystemObject, kHalPropDeviceList);
  // Three simulated devices and the plug-in's one.
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices.back(), loop_);
  EXPECT_NE(loop_, td::kLoopDevice);
  EXPECT_EQ(getIDs(plugIn_, kHalPropDeviceList), std::vector<HalObjectID>{loop_});
  EXPECT_EQ(getU32(loop_, kHalPropOwner), plugIn_);
  EXPECT_EQ(getString(loop_, kHalPropName), "Test Loop");
  EXPECT_EQ(getIDs(loop_, kHalPropRelatedDevices), std::vector<HalObjectID>{loop_});
  HalStringRef uid = HalStringCreateWithCString(td::kLoopUID);
  HalPropertyAddress translate = addr(kHalPropTranslateUIDToDevice);
  HalObjectID found = 0;
  uint32_t size = sizeof found;
  // The qualifier is the string reference itself, so its size is that of the reference and not of
  // the text. The test created the string and releases it after the call.
  ASSERT_EQ(HalObjectGetPropertyData(plugIn_, &translate, sizeof uid, &uid, &size, &found), kHalNoError);
  HalRelease(uid);
  EXPECT_EQ(found, loop_);

  // Streams get server ids too, and name their device as owner.
  const auto streams = getIDs(loop_, kHalPropStreams);
  ASSERT_EQ(streams.size(), 2u);
  for (HalObjectID s : streams) {
    EXPECT_NE(s, td::kLoopInput);
    EXPECT_NE(s, td::kLoopOutput);
    EXPECT_EQ(getU32(s, kHalPropOwner), loop_);
    EXPECT_EQ(getU32(s, kHalPropClass), uint32_t(kHalClassStream));
  }
  // Ties the order of the list to the direction: the first stream is the input one, for which the
  // direction property reads 1.
  EXPECT_EQ(getIDs(loop_, kHalPropStreams, kHalScopeInput), std::vector<HalObjectID>{streams[0]});
  EXPECT_EQ(getU32(streams[0], kHalPropStreamDirection), 1u);
  // What the server keeps for plug-in devices.
  EXPECT_EQ(streamChannels(loop_, kHalScopeInput), std::vector<uint32_t>{td::kLoopChannels});
  EXPECT_EQ(streamChannels(loop_, kHalScopeOutput), std::vector<uint32_t>{td::kLoopChannels});
  // The IO tests below count on this default of 512 frames a cycle.
  EXPECT_EQ(getU32(loop_, kHalPropBufferFrameSize), 512u);
  // A size of 8 frames is refused and 256 is taken. The value is read back so that a set which
  // merely reports success would be noticed.
  EXPECT_EQ(setU32(loop_, kHalPropBufferFrameSize, 8), kHalIllegalOperationError);
  EXPECT_EQ(setU32(loop_, kHalPropBufferFrameSize, 256), kHalNoError);
  EXPECT_EQ(getU32(loop_, kHalPropBufferFrameSize), 256u);
  // Errors come from the driver.
  EXPECT_EQ(setU32(loop_, kHalPropName, 1), kHalUnsupportedOperationError);
  EXPECT_EQ(setU32(loop_, td::kUnknownCustom, 1), kHalUnknownPropertyError);
  HalPropertyAddress unknown = addr(td::kUnknownCustom);
  EXPECT_FALSE(HalObjectHasProperty(plugIn_, &unknown));
}

TEST_F(PlugInHost, StorageSurvivesRestartsAndUnloadingIsReal) {
  // Each start of the driver raises the stored count, and bootsSeen is the count it found on
  // starting. Through this test it reads 0 in SetUp, 1 after HalServerStart, 2 after
  // HalServerRestart, 3 in the child process and 4 back in the parent.
  EXPECT_EQ(stats(plugIn_).bootsSeen, 0.0);
  EXPECT_TRUE(libraryLoaded());
  ASSERT_EQ(HalServerStop(), kHalNoError);
  // With the library really gone from the process, anything the driver remembers at its next start
  // must have come from storage.
  EXPECT_FALSE(libraryLoaded());
  EXPECT_TRUE(std::filesystem::exists(storage_.path + "/com.tandrel.test.driver.storage.json"));

  // A restart of the server: the library image is fresh, the storage kept.
  HalServerSettings s;
  HalServerSettingsInit(&s);
  s.clockMode = kHalClockStepped;
  s.plugInFolder = HAL_TEST_PLUGIN_FOLDER;
  s.storageFolder = storage_.path.c_str();
  ASSERT_EQ(HalServerStart(&s), kHalNoError);
  ASSERT_EQ(HalServerRestart(), kHalNoError);
  HalObjectID plugIn = plugInByBundleID(td::kBundleID);
  // The library's own counter starts over while the stored one goes on, so the two together tell a
  // fresh image from kept data.
  EXPECT_EQ(stats(plugIn).initializeCount, 1u);
  EXPECT_EQ(stats(plugIn).bootsSeen, 2.0);
  ASSERT_EQ(HalServerStop(), kHalNoError);

  // A restart of the process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A start that fails reports 100, which can't be mistaken for the expected count of 3.
    int code = 100;
    if (HalServerStart(&s) == kHalNoError) {
      // The count travels back as the exit status, which holds values up to 255.
      code = static_cast<int>(stats(plugInByBundleID(td::kBundleID)).bootsSeen);
      HalServerStop();
    }
    // _exit leaves without running the exit handlers or flushing the output buffers inherited from
    // the test process.
    _exit(code);
  }
  int status = 0;
  // Waiting also orders the two processes: the child has stopped its server before the parent
  // starts one on the same storage folder.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  ASSERT_EQ(HalServerStart(&s), kHalNoError);
  // The parent sees the child's start as well, so the count went through the file and not through
  // memory.
  EXPECT_EQ(stats(plugInByBundleID(td::kBundleID)).bootsSeen, 4.0);
}

TEST(PlugInStorage, WithoutAFolderStorageLivesAsLongAsTheProcess) {
  Server server(kHalClockStepped, "", HAL_TEST_PLUGIN_FOLDER);
  ASSERT_EQ(server.status, kHalNoError);
  // Without a folder the count stays in the process, where earlier tests may already have raised
  // it. The test therefore compares with the first reading and not with 0.
  const double first = stats(plugInByBundleID(td::kBundleID)).bootsSeen;
  ASSERT_EQ(HalServerRestart(), kHalNoError);
  EXPECT_EQ(stats(plugInByBundleID(td::kBundleID)).bootsSeen, first + 1);
}

TEST_F(PlugInHost, DevicesComeAndGoWithTheDriversList) {
  Heard heard;
  HalPropertyAddress list = addr(kHalPropDeviceList);
  // Lets notifications left over from the start drain before the listener is added and the log
  // cleared, since the test expects exactly one entry.
  HalServerWaitIdle();
  ASSERT_EQ(HalObjectAddPropertyListener(kHalSystemObject, &list, &Heard::listener, &heard), kHalNoError);
  HalTestLogsClear();
  ASSERT_EQ(setU32(plugIn_, td::kExtra, 1), kHalNoError);
  // The new device is there as soon as the call returns.
  const HalObjectID extra = deviceByUID(td::kExtraUID);
  ASSERT_NE(extra, 0u);
  EXPECT_EQ(getIDs(kHalSystemObject, kHalPropDeviceList).back(), extra);
  EXPECT_EQ(getString(extra, kHalPropName), "Test Extra");
  EXPECT_EQ(streamChannels(extra, kHalScopeOutput), std::vector<uint32_t>{1});
  // The device list is up to date when the set call returns, but listeners are told later, so the
  // test waits before it asks what was heard.
  HalServerWaitIdle();
  EXPECT_TRUE(heard.heard(kHalSystemObject, kHalPropDeviceList));
  const auto log = HalTestPlugInNotifications();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].bundleID, td::kBundleID);
  // In the driver's own numbering the plug-in object has the same number as the system object. The
  // server has to translate it to plugIn_ and not take it for the system object.
  EXPECT_EQ(log[0].localObject, uint32_t(kHalSystemObject));
  EXPECT_EQ(log[0].object, plugIn_);
  // A single notification carries two changed properties, and the device list is the second.
  ASSERT_EQ(log[0].addresses.size(), 2u);
  EXPECT_EQ(log[0].addresses[1].selector, uint32_t(kHalPropDeviceList));

  ASSERT_EQ(setU32(plugIn_, td::kExtra, 0), kHalNoError);
  EXPECT_EQ(deviceByUID(td::kExtraUID), 0u);
  EXPECT_EQ(getString(extra, kHalPropName), "<error>");  // the old id is gone for good
  ASSERT_EQ(setU32(plugIn_, td::kExtra, 1), kHalNoError);
  // The same UID comes back under a new id, so a client still holding the old one can't reach the
  // new device by mistake.
  EXPECT_NE(deviceByUID(td::kExtraUID), extra);
  // The listener holds the address of a local variable and has to go before the test returns.
  ASSERT_EQ(HalObjectRemovePropertyListener(kHalSystemObject, &list, &Heard::listener, &heard), kHalNoError);
}

TEST_F(PlugInHost, DriverNotificationsReachListenersUnderServerIds) {
  Heard heard;
  HalPropertyAddress name = addr(kHalPropName);
  ASSERT_EQ(HalObjectAddPropertyListener(loop_, &name, &Heard::listener, &heard), kHalNoError);
  HalTestLogsClear();
  // Setting this custom property makes the driver announce a change of its device's name.
  ASSERT_EQ(setU32(plugIn_, td::kAnnounceName, 1), kHalNoError);
  HalServerWaitIdle();
  EXPECT_TRUE(heard.heard(loop_, kHalPropName));
  const auto log = HalTestPlugInNotifications();
  ASSERT_EQ(log.size(), 1u);
  // The log shows both sides of the translation: the id the driver used and the server id that
  // listeners get.
  EXPECT_EQ(log[0].localObject, td::kLoopDevice);
  EXPECT_EQ(log[0].object, loop_);
  ASSERT_EQ(HalObjectRemovePropertyListener(loop_, &name, &Heard::listener, &heard), kHalNoError);
}

// A ramp played into the loop device comes back on its input at the same
// sample times; the driver sees the cycle the timing model predicts.
TEST_F(PlugInHost, DeviceIOGoesThroughTheDriver) {
  HalTestAppClientConfig config;
  config.play = true;
  config.signal.kind = kHalSignalRamp;
  config.record = true;
  HalTestAppClient* client = nullptr;
  ASSERT_EQ(HalTestAppClientCreate(loop_, config, &client), kHalNoError);
  // The clock stands still until it is advanced, so this is also the moment at which IO starts,
  // and the expected play times are counted from it.
  const uint64_t start = HalHostTimeNow();
  ASSERT_EQ(HalTestAppClientStart(client), kHalNoError);
  EXPECT_EQ(getU32(loop_, kHalPropDeviceIsRunning), 1u);
  // Eight buffers of 512 frames make 4096 frames, which is why each counter below reads 8.
  ASSERT_EQ(HalClockAdvance(framesToTicks(512 * 8)), kHalNoError);
  td::Stats s = stats(plugIn_);
  EXPECT_EQ(s.startIO, 1u);
  EXPECT_EQ(s.cycleBegins, 8u);
  EXPECT_EQ(s.cycleEnds, 8u);
  EXPECT_EQ(s.reads, 8u);
  EXPECT_EQ(s.writes, 8u);
  EXPECT_EQ(s.violations, 0u);
  EXPECT_EQ(s.lastFrames, 512u);
  // Cycle 8 has N = 8·512; the driver's safety offsets shape its times.
  EXPECT_EQ(s.lastInputTime, 8.0 * 512 - 512 - td::kLoopSafetyIn);
  EXPECT_EQ(s.lastOutputTime, 8.0 * 512 + 512 + td::kLoopSafetyOut);
  std::vector<HalTestBlock> played;
  ASSERT_EQ(HalTestAppClientReadPlayed(client, &played), kHalNoError);
  ASSERT_EQ(played.size(), 8u);
  // The first block is due 1040 frames after the start, about 21.7 ms at 48000.
  EXPECT_EQ(played[0].hostTime, hostAt(start, 0, kRate, 512 + 512 + 16));
  HalTestRecording rec;
  ASSERT_EQ(HalTestAppClientReadRecording(client, &rec), kHalNoError);
  // Every frame played early enough to be read back arrives bit-exact.
  size_t compared = 0;
  // Each block has two positions: firstFrame counts within the signal and is used to render the
  // expected ramp again, while sampleTime lies on the device's timeline and is used to look up the
  // recording.
  for (const auto& b : played) {
    // Two interleaved channels: frame i has its left sample at i * 2 and its right one at i * 2 +
    // 1.
    std::vector<float> ramp(b.frames * 2);
    ASSERT_EQ(HalSignalRender(config.signal, kRate, static_cast<int64_t>(b.firstFrame), b.frames, 2, ramp.data()),
              kHalNoError);
    for (uint32_t i = 0; i < b.frames; ++i) {
      float l = 0, r = 0;
      // Output is written ahead of input, so the last blocks haven't been read back yet, and their
      // frames are skipped.
      if (!rec.sampleAt(static_cast<int64_t>(b.sampleTime) + i, 0, &l)) continue;
      // Once the left sample of a frame is recorded, a missing right one is an error and not a
      // reason to skip.
      ASSERT_TRUE(rec.sampleAt(static_cast<int64_t>(b.sampleTime) + i, 1, &r));
      ASSERT_EQ(l, ramp[i * 2]);
      ASSERT_EQ(r, ramp[i * 2 + 1]);
      ++compared;
    }
  }
  // Guards against a loop that skips everything and so passes. Of the 4096 frames played, at least
  // 2560 must have been compared.
  EXPECT_GE(compared, 512u * 5);
  // The client is destroyed without being stopped first, and that alone has to bring the driver's
  // stopIO call.
  ASSERT_EQ(HalTestAppClientDestroy(client), kHalNoError);
  s = stats(plugIn_);
  EXPECT_EQ(s.stopIO, 1u);
  EXPECT_EQ(s.ioRunning, 0u);
}

TEST_F(PlugInHost, ARateChangeRequestPausesIOAroundThePerform) {
  Heard heard;
  HalPropertyAddress rate = addr(kHalPropNominalSampleRate);
  ASSERT_EQ(HalObjectAddPropertyListener(loop_, &rate, &Heard::listener, &heard), kHalNoError);
  HalTestAppClientConfig config;
  config.play = true;
  HalTestAppClient* client = nullptr;
  ASSERT_EQ(HalTestAppClientCreate(loop_, config, &client), kHalNoError);
  ASSERT_EQ(HalTestAppClientStart(client), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(512 * 3)), kHalNoError);
  // Cleared before the refused request, so the single entry expected later also shows that asking
  // for 32000 left no trace in the log.
  HalTestLogsClear();
  EXPECT_EQ(setF64(loop_, kHalPropNominalSampleRate, 32000), kHalIllegalOperationError);
  // The clock doesn't move during the call, so this is the moment at which the new timeline
  // begins.
  const uint64_t changed = HalHostTimeNow();
  ASSERT_EQ(setF64(loop_, kHalPropNominalSampleRate, 96000), kHalNoError);
  // Performed before the call returned, with IO stopped around it.
  td::Stats s = stats(plugIn_);
  EXPECT_EQ(s.performs, 1u);
  EXPECT_EQ(s.performsWhileRunning, 0u);
  EXPECT_EQ(s.violations, 0u);
  // One start for the client and another after the change, with a single stop between them.
  EXPECT_EQ(s.startIO, 2u);
  EXPECT_EQ(s.stopIO, 1u);
  EXPECT_EQ(getF64(loop_, kHalPropNominalSampleRate), 96000.0);
  const auto changes = HalTestConfigChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].device, loop_);
  EXPECT_EQ(changes[0].action, 1u);
  EXPECT_TRUE(changes[0].performed);
  EXPECT_TRUE(changes[0].ioWasRunning);
  HalServerWaitIdle();
  EXPECT_TRUE(heard.heard(loop_, kHalPropNominalSampleRate));
  // IO resumed on the new clock.
  ASSERT_EQ(HalClockAdvance(framesToTicks(512 * 2, 96000)), kHalNoError);
  s = stats(plugIn_);
  // Three cycles before the change and two after it.
  EXPECT_EQ(s.cycleBegins, 5u);
  // Sample time begins again at zero with the new timeline. N is 2 * 512 = 1024 here, where a
  // timeline that went on would have reached 2560.
  EXPECT_EQ(s.lastOutputTime, 2.0 * 512 + 512 + td::kLoopSafetyOut);
  std::vector<HalTestBlock> played;
  ASSERT_EQ(HalTestAppClientReadPlayed(client, &played), kHalNoError);
  ASSERT_EQ(played.size(), 5u);
  // Blocks 0 to 2 were played before the change, so index 3 is the first on the new timeline,
  // timed from the change at 96000.
  EXPECT_EQ(played[3].hostTime, hostAt(changed, 0, 96000, 512 + 512 + 16));
  HalTestIOStats io;
  ASSERT_EQ(HalTestGetIOStats(loop_, &io), kHalNoError);
  EXPECT_EQ(io.timelineStarts, 2u);
  // Destroying the client stops the device, which the last part of the test needs.
  ASSERT_EQ(HalTestAppClientDestroy(client), kHalNoError);
  ASSERT_EQ(HalObjectRemovePropertyListener(loop_, &rate, &Heard::listener, &heard), kHalNoError);
  // With IO stopped the change is performed the same way.
  ASSERT_EQ(setF64(loop_, kHalPropNominalSampleRate, 44100), kHalNoError);
  EXPECT_EQ(getF64(loop_, kHalPropNominalSampleRate), 44100.0);
  // The log isn't cleared in between, so the newest entry is the one to look at.
  EXPECT_FALSE(HalTestConfigChanges().back().ioWasRunning);
}

// A change asked for on a thread of the driver's own is performed by the
// server's notification thread.
TEST_F(PlugInHost, AChangeAskedForOutsideAClientCallIsPerformedLater) {
  HalTestLogsClear();
  const double rate = 44100;
  HalPropertyAddress a = addr(td::kRateFromThread);
  ASSERT_EQ(HalObjectSetPropertyData(plugIn_, &a, 0, nullptr, sizeof rate, &rate), kHalNoError);
  // The set call may return before the rate has changed, so the test waits before it reads the
  // results.
  HalServerWaitIdle();
  EXPECT_EQ(stats(plugIn_).performs, 1u);
  EXPECT_EQ(getF64(loop_, kHalPropNominalSampleRate), 44100.0);
  const auto changes = HalTestConfigChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].performed);
  EXPECT_FALSE(changes[0].ioWasRunning);
}

// The driver's rate change reaches a device it was not asked for: the
// server restarts that device's IO on the new rate too.
TEST_F(PlugInHost, ADeviceWhoseFormatChangedUnderItFollows) {
  ASSERT_EQ(setU32(plugIn_, td::kExtra, 1), kHalNoError);
  const HalObjectID extra = deviceByUID(td::kExtraUID);
  ASSERT_NE(extra, 0u);
  // The IO callback is a plain function pointer, so it is a static member and finds its log
  // through the context. It stores a copy of each cycle's time stamp.
  struct Log {
    std::vector<HalTimeStamp> now;
    static HalStatus proc(HalObjectID, const HalTimeStamp* now, const HalBufferList*, const HalTimeStamp*,
                          HalBufferList*, const HalTimeStamp*, void* context) {
      static_cast<Log*>(context)->now.push_back(*now);
      return kHalNoError;
    }
  } log, loopLog;
  HalIOProcID onExtra = 0, onLoop = 0;
  ASSERT_EQ(HalDeviceCreateIOProcID(extra, &Log::proc, &log, &onExtra), kHalNoError);
  // Both devices share the callback but have separate logs, so the counts below belong to the
  // extra device alone.
  ASSERT_EQ(HalDeviceCreateIOProcID(loop_, &Log::proc, &loopLog, &onLoop), kHalNoError);
  ASSERT_EQ(HalDeviceStart(extra, onExtra), kHalNoError);
  ASSERT_EQ(HalDeviceStart(loop_, onLoop), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(512 * 2)), kHalNoError);
  ASSERT_EQ(log.now.size(), 2u);
  const uint64_t changed = HalHostTimeNow();
  // The request names the loop device, yet the extra device's rate changes with it.
  ASSERT_EQ(setF64(loop_, kHalPropNominalSampleRate, 96000), kHalNoError);
  EXPECT_EQ(getF64(extra, kHalPropNominalSampleRate), 96000.0);
  HalTestIOStats io;
  ASSERT_EQ(HalTestGetIOStats(extra, &io), kHalNoError);
  EXPECT_EQ(io.timelineStarts, 2u);
  ASSERT_EQ(HalClockAdvance(framesToTicks(512 * 2, 96000)), kHalNoError);
  ASSERT_EQ(log.now.size(), 4u);
  // The extra device's cycles are counted anew from the change: its third call comes 512 frames
  // after it at 96000, about 5.3 ms, and the fourth at 1024 frames.
  EXPECT_EQ(log.now[2].hostTime, hostAt(changed, 0, 96000, 512));
  EXPECT_EQ(log.now[3].hostTime, hostAt(changed, 0, 96000, 1024));
  // The callbacks write into local logs, so they are destroyed before those go out of scope.
  ASSERT_EQ(HalDeviceDestroyIOProcID(loop_, onLoop), kHalNoError);
  ASSERT_EQ(HalDeviceDestroyIOProcID(extra, onExtra), kHalNoError);
}

TEST(PlugInLoading, FaultyBundlesAreSkippedWithAReason) {
  // Declared before the server, so the folder is still there when the server is destroyed.
  TempFolder plugins;
  const std::string real = std::string(HAL_TEST_PLUGIN_FOLDER) + "/HalTestDriver.driver";
  std::filesystem::create_directories(plugins.path + "/Empty.driver");
  // No evil.so is ever created, so the reason has to come from the path itself and not from a
  // failed attempt to load it.
  plugins.write("Escape.driver/Contents/Info.json",
                R"({"bundleIdentifier": "x.escape", "library": "../../evil.so", "factories": {}, "types": {}})");
  // The type is listed but has no factory to create it. Nor does a.so exist, and the expected
  // reason is the missing factory.
  plugins.write("NoFactory.driver/Contents/Info.json",
                R"({"bundleIdentifier": "x.nofactory", "library": "a.so", "factories": {},
                    "types": {"443ABAB8-E7B3-491A-B985-BEB9187030DB": []}})");
  plugins.write("Broken.driver/Contents/Info.json", "{");
  plugins.write("NotABundle.txt", "");
  // The real bundle under two names: the second is refused as a duplicate.
  std::filesystem::create_directory_symlink(real, plugins.path + "/A.driver");
  // Which of the two is refused depends on the order of loading: the checks below expect A.driver
  // to come before B.driver.
  std::filesystem::create_directory_symlink(real, plugins.path + "/B.driver");
  HalTestLogsClear();
  Server server(kHalClockStepped, "", plugins.path);
  ASSERT_EQ(server.status, kHalNoError);
  std::map<std::string, HalTestPlugInLoad> byName;
  for (const auto& l : HalTestPlugInLoads()) byName[std::filesystem::path(l.bundlePath).filename().string()] = l;
  // Seven entries were made, and NotABundle.txt isn't among the reported ones. The size is
  // asserted before the lookups because operator[] would quietly create an empty entry for a
  // missing name.
  ASSERT_EQ(byName.size(), 6u);
  EXPECT_EQ(byName["A.driver"].status, kHalNoError);
  EXPECT_NE(byName["B.driver"].message.find("same bundle identifier"), std::string::npos);
  EXPECT_NE(byName["Empty.driver"].message.find("no Contents/Info.json"), std::string::npos);
  EXPECT_NE(byName["Escape.driver"].message.find("leaves the bundle"), std::string::npos);
  EXPECT_NE(byName["NoFactory.driver"].message.find("no factory"), std::string::npos);
  EXPECT_NE(byName["Broken.driver"].message.find("invalid"), std::string::npos);
  // Five of the six bundles leave no plug-in object behind, and the good one still brings its
  // device.
  EXPECT_EQ(getIDs(kHalSystemObject, kHalPropPlugInList).size(), 1u);
  EXPECT_NE(deviceByUID(td::kLoopUID), 0u);
}

}  // namespace
