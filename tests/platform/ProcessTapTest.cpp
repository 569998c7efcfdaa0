// Simulated processes, audio process objects, process taps and tap aggregate
// devices of the audio server stand-in, in stepped time on the default
// devices.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "ServerTestSupport.h"
#include "hal/HalTap.h"
#include "hal/HalWorkspace.h"

using namespace haltest;

namespace {

// The tests count time in frames at this rate, which is the nominal rate the default devices start
// with.
constexpr double kRate = 48000;
// Turns a frame count into clock ticks at 1e9 ticks per second. It rounds up so that an advance
// does not stop just short of the wanted frame: 2048 frames are 42,666,666.67 ticks and become
// 42,666,667.
uint64_t framesToTicks(double frames) { return static_cast<uint64_t>(std::ceil(frames * 1e9 / kRate)); }

// Must stay in step with rampValue(), which computes the same signal on the expecting side.
HalSignal ramp() {
  HalSignal s;
  s.kind = kHalSignalRamp;
  return s;
}

// The ramp signal's sample of a stereo stream.
float rampValue(int64_t frame, uint32_t channel) {
  // Numbers the interleaved samples and wraps after 65536 of them, so frame 8, channel 1 is
  // 17/65536 and frame 32768, channel 0 is 0 again. The values are multiples of 1/65536, which a
  // float holds exactly, so tests may compare with ==. A negative frame would give a negative
  // remainder, so callers check the start frame first.
  return static_cast<float>(((frame * 2 + channel) % 65536) / 65536.0);
}

// Runs a server per test and gives short ways to build the chain under test: a launched process,
// its audio object, a tap on that object, an aggregate device around the tap and a client that
// records the aggregate. Time moves only when a test advances the clock, so a changed state shows
// in the audio after the next advance. Helpers that return a value use EXPECT, because ASSERT
// needs a void function; after a failure they hand back 0, null or an empty list.
class ProcessTaps : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    ASSERT_EQ(server_->status, kHalNoError);
    speakers_ = deviceByUID("hal.sim.builtin-output");
    usb_ = deviceByUID("hal.sim.usb-interface");
  }
  // Runs while server_ still exists, since members are destroyed after TearDown. The processes,
  // the OS version and the faults are set through global calls and not held by the fixture, so
  // they are put back here, or a test that raised the version to 26 would change the outcome of
  // the next.
  void TearDown() override {
    for (HalTestAppClient* c : clients_) HalTestAppClientDestroy(c);
    HalTestProcessExitAll();
    HalTestSetOSVersion(15, 0, 0);
    HalTestFaultClearAll();
  }

  // An empty name falls back to the bundle id, so a process without a bundle id needs an explicit
  // name. The default parent is process 1.
  static pid_t launch(const std::string& bundleID, int32_t policy, bool audioObject, pid_t parent = 1,
                      const std::string& name = "") {
    return launchProcess(bundleID, name.empty() ? bundleID : name, policy, audioObject, parent);
  }
  // The pid travels as the qualifier of the translation property. A process that has no audio
  // object is not an error: the call succeeds and the result is 0, which tests use to tell the two
  // kinds of process apart.
  static HalObjectID objectOf(pid_t pid) {
    HalObjectID id = 0;
    uint32_t size = sizeof id;
    HalPropertyAddress a = addr(kHalSystemPropTranslatePIDToProcessObject);
    EXPECT_EQ(HalObjectGetPropertyData(kHalSystemObject, &a, sizeof pid, &pid, &size, &id), kHalNoError);
    return id;
  }
  // Takes the list by value so that the array handed to the description stays alive until the tap
  // is created. An empty list is valid too.
  static HalObjectID makeTap(std::vector<HalObjectID> processes, uint32_t mute = kHalTapUnmuted) {
    HalTapDescription d;
    HalTapDescriptionInitStereoMixdown(&d, processes.data(), static_cast<uint32_t>(processes.size()));
    d.muteBehavior = mute;
    d.isPrivate = true;
    HalObjectID tap = 0;
    EXPECT_EQ(HalHardwareCreateProcessTap(&d, &tap), kHalNoError);
    return tap;
  }
  // The JSON refers to the tap by its UID string and not by its object id, so the tap must exist
  // before the aggregate. A UID in use is refused, which means a test that keeps the default uid
  // has to destroy one aggregate before it makes the next.
  static HalObjectID makeAggregate(HalObjectID tap, const std::string& uid = "test.tap.aggregate") {
    const std::string json = R"({"name": "Tap Aggregate", "uid": ")" + uid + R"(", "private": true,
      "tapautostart": true, "taps": [{"uid": ")" + getString(tap, kHalTapPropUID) + R"(", "drift": true}]})";
    HalObjectID device = 0;
    EXPECT_EQ(HalHardwareCreateAggregateDevice(json.c_str(), &device), kHalNoError);
    return device;
  }
  // The client is created but not started, so the aggregate is not being read yet. The fixture
  // owns it and destroys it in TearDown, possibly after the test has destroyed its device; tests
  // must not destroy it themselves.
  HalTestAppClient* recorder(HalObjectID device) {
    HalTestAppClientConfig config;
    config.record = true;
    HalTestAppClient* c = nullptr;
    EXPECT_EQ(HalTestAppClientCreate(device, config, &c), kHalNoError);
    if (c) clients_.push_back(c);
    return c;
  }
  static std::vector<pid_t> tapped(HalObjectID tap) {
    HalTestTapInfo info;
    EXPECT_EQ(HalTestGetTapInfo(tap, &info), kHalNoError);
    return info.tappedPIDs;
  }
  // Peak of what a captured output device played in its last block.
  static float lastBlockPeak(HalObjectID device) {
    HalTestRecording rec;
    EXPECT_EQ(HalTestCaptureRead(device, &rec), kHalNoError);
    // -1 cannot be a peak, so a capture without blocks is not mistaken for silence, which gives 0.
    if (rec.blocks.empty()) return -1;
    const HalTestBlock& b = rec.blocks.back();
    float peak = 0;
    // Block positions count frames while samples are interleaved, so both ends are scaled by the
    // channel count: a stereo block of 512 frames at frame 1024 covers samples 2048 to 3071.
    // Looking at the last block alone leaves out audio from before the latest change.
    for (uint64_t i = b.firstFrame * rec.channels; i < (b.firstFrame + b.frames) * rec.channels; ++i)
      peak = std::max(peak, std::fabs(rec.samples[i]));
    return peak;
  }

  std::unique_ptr<Server> server_;
  std::vector<HalTestAppClient*> clients_;
  HalObjectID speakers_ = 0, usb_ = 0;
};

TEST_F(ProcessTaps, ProcessObjectsFollowTheProcesses) {
  // Only the calling process uses audio at first.
  std::vector<HalObjectID> objects = getIDs(kHalSystemObject, kHalSystemPropProcessObjectList);
  ASSERT_EQ(objects.size(), 1u);
  const HalObjectID host = objects[0];
  EXPECT_EQ(getU32(host, kHalPropClass), kHalClassProcess);
  EXPECT_EQ(static_cast<pid_t>(getU32(host, kHalProcessPropPID)), getpid());
  // The calling process has no bundle id, which reads as an empty string. A failed read would give
  // "<error>" instead, so this also proves that the property exists.
  EXPECT_EQ(getString(host, kHalProcessPropBundleID), "");
  EXPECT_EQ(objectOf(getpid()), host);

  const pid_t app = launch("com.acme.app", kHalActivationPolicyRegular, true);
  const pid_t quiet = launch("com.acme.quiet", kHalTestNotAnApplication, false);
  const HalObjectID appObject = objectOf(app);
  ASSERT_NE(appObject, 0u);
  // Launched without an audio object, this process is unknown to the audio server until it plays.
  EXPECT_EQ(objectOf(quiet), 0u);
  EXPECT_EQ(getIDs(kHalSystemObject, kHalSystemPropProcessObjectList), (std::vector<HalObjectID>{host, appObject}));
  EXPECT_EQ(static_cast<pid_t>(getU32(appObject, kHalProcessPropPID)), app);
  EXPECT_EQ(getString(appObject, kHalProcessPropBundleID), "com.acme.app");
  EXPECT_EQ(getU32(appObject, kHalProcessPropIsRunningOutput), 0u);

  // Playing makes a process an audio client and runs its device.
  ASSERT_EQ(HalTestProcessPlay(quiet, speakers_, constantSignal(0.5f)), kHalNoError);
  const HalObjectID quietObject = objectOf(quiet);
  ASSERT_NE(quietObject, 0u);
  EXPECT_EQ(getU32(quietObject, kHalProcessPropIsRunningOutput), 1u);
  EXPECT_EQ(getU32(quietObject, kHalProcessPropIsRunning), 1u);
  EXPECT_EQ(getU32(speakers_, kHalPropDeviceIsRunning), 1u);
  // The device plays only the processes' audio: the calling process plays nothing.
  EXPECT_EQ(getU32(host, kHalProcessPropIsRunningOutput), 0u);
  ASSERT_EQ(HalTestCaptureStart(speakers_, 48000), kHalNoError);
  // Sound leaves the built-in output 1040 frames after the start (512 + 512 + 16), so 2048 frames
  // are enough for the last block to hold nothing but the signal.
  ASSERT_EQ(HalClockAdvance(framesToTicks(2048)), kHalNoError);
  EXPECT_FLOAT_EQ(lastBlockPeak(speakers_), 0.5f);
  HalTestProcessState state;
  ASSERT_EQ(HalTestProcessGetState(quiet, &state), kHalNoError);
  EXPECT_TRUE(state.playing);
  EXPECT_EQ(state.outputDevice, speakers_);
  EXPECT_GT(state.framesPlayed, 0u);

  // An application client of the calling process plays too.
  HalTestAppClientConfig config;
  config.play = true;
  config.signal = constantSignal(0.25f);
  HalTestAppClient* own = nullptr;
  ASSERT_EQ(HalTestAppClientCreate(speakers_, config, &own), kHalNoError);
  // Handed to the fixture before the start, so that TearDown destroys the client even if a later
  // ASSERT ends the test.
  clients_.push_back(own);
  ASSERT_EQ(HalTestAppClientStart(own), kHalNoError);
  EXPECT_EQ(getU32(host, kHalProcessPropIsRunningOutput), 1u);
  // This client has to stop before the device is expected to be idle below, because the device
  // runs as long as anyone plays on it.
  ASSERT_EQ(HalTestAppClientStop(own), kHalNoError);

  ASSERT_EQ(HalTestProcessStopPlaying(quiet), kHalNoError);
  EXPECT_EQ(getU32(quietObject, kHalProcessPropIsRunningOutput), 0u);
  EXPECT_EQ(getU32(speakers_, kHalPropDeviceIsRunning), 0u);
  ASSERT_EQ(HalTestProcessExit(app), kHalNoError);
  uint32_t value = 0, size = sizeof value;
  HalPropertyAddress pidAddress = addr(kHalProcessPropPID);
  // The object ends with its process: the old id is refused outright and does not read as a stale
  // or zero pid.
  EXPECT_EQ(HalObjectGetPropertyData(appObject, &pidAddress, 0, nullptr, &size, &value), kHalBadObjectError);
  EXPECT_EQ(getIDs(kHalSystemObject, kHalSystemPropProcessObjectList),
            (std::vector<HalObjectID>{host, quietObject}));

  // Processes outlive a restart of the server; their objects are new.
  ASSERT_EQ(HalServerRestart(), kHalNoError);
  // The process was launched without an audio object and got one by playing. That standing
  // survives the restart, so the translation finds an object although nothing has played since.
  const HalObjectID again = objectOf(quiet);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, quietObject);
  ASSERT_EQ(HalTestProcessGetState(quiet, &state), kHalNoError);
  EXPECT_FALSE(state.playing);
}

TEST_F(ProcessTaps, WorkspaceAndProcessInformation) {
  // Without a bundle id the name must be given, or both would be empty.
  const pid_t launcher = launch("", kHalTestNotAnApplication, false, 1, "launcher");
  const pid_t app = launch("com.acme.app", kHalActivationPolicyRegular, false, launcher, "Acme App");
  const pid_t tray = launch("com.acme.tray", kHalActivationPolicyAccessory, false, 1, "Tray");
  const pid_t helper = launch("com.acme.app.helper", kHalTestNotAnApplication, false, app, "Acme App Helper (Renderer)");

  const std::vector<HalRunningApplication> apps = HalWorkspaceRunningApplications();
  // The workspace lists regular and accessory applications in launch order. The launcher and the
  // helper are left out because their policy says they are no applications; the helper's bundle id
  // does not change that.
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].pid, app);
  EXPECT_EQ(apps[0].bundleIdentifier, "com.acme.app");
  EXPECT_EQ(apps[0].localizedName, "Acme App");
  EXPECT_EQ(apps[0].activationPolicy, kHalActivationPolicyRegular);
  EXPECT_EQ(apps[1].pid, tray);
  EXPECT_EQ(apps[1].activationPolicy, kHalActivationPolicyAccessory);
  HalRunningApplication found;
  EXPECT_TRUE(HalRunningApplicationWithPID(tray, &found));
  EXPECT_EQ(found.localizedName, "Tray");
  EXPECT_FALSE(HalRunningApplicationWithPID(helper, &found));

  HalProcBSDInfo info{};
  // The call returns the number of bytes written, so 136 also pins the size of the record. A
  // return of 0 means failure, with the reason in errno.
  ASSERT_EQ(HalProcPidInfo(helper, kHalProcPidTBSDInfo, 0, &info, sizeof info), 136);
  EXPECT_EQ(info.pid, static_cast<uint32_t>(helper));
  EXPECT_EQ(info.parentPID, static_cast<uint32_t>(app));
  EXPECT_STREQ(info.command, "Acme App Helper");  // 15 bytes and the NUL
  EXPECT_STREQ(info.name, "Acme App Helper (Renderer)");
  // Real processes come from the machine.
  ASSERT_EQ(HalProcPidInfo(getpid(), kHalProcPidTBSDInfo, 0, &info, sizeof info), 136);
  EXPECT_EQ(info.pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(info.parentPID, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(info.uid, getuid());
  // Only the whole record is handed out.
  errno = 0;
  EXPECT_EQ(HalProcPidInfo(getpid(), kHalProcPidTBSDInfo, 0, &info, 100), 0);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(HalProcPidInfo(4900000, kHalProcPidTBSDInfo, 0, &info, sizeof info), 0);
  EXPECT_EQ(errno, ESRCH);

  // The children of a process that exits go to process 1.
  ASSERT_EQ(HalTestProcessExit(app), kHalNoError);
  ASSERT_EQ(HalProcPidInfo(helper, kHalProcPidTBSDInfo, 0, &info, sizeof info), 136);
  EXPECT_EQ(info.parentPID, 1u);
  // The tray application is left; the helper does not become an application by losing its parent.
  EXPECT_EQ(HalWorkspaceRunningApplications().size(), 1u);

  // Launch rules.
  HalTestProcessSpec spec;
  // A pid that is already taken is refused, and so is 1, the process that orphans are handed to.
  spec.pid = tray;
  EXPECT_EQ(HalTestProcessLaunch(spec, nullptr), kHalIllegalOperationError);
  spec.pid = 1;
  EXPECT_EQ(HalTestProcessLaunch(spec, nullptr), kHalIllegalOperationError);
  // Takes the refused pid out again, so that the next refusal can come from the activation policy
  // alone.
  spec.pid = 0;
  spec.activationPolicy = 7;
  EXPECT_EQ(HalTestProcessLaunch(spec, nullptr), kHalIllegalOperationError);

  HalTestSetOSVersion(26, 1, 0);
  // The minor version takes part in the comparison: 26.1 satisfies 26.0 but not 26.2.
  EXPECT_TRUE(HalSystemOSVersionAtLeast(26, 0));
  EXPECT_FALSE(HalSystemOSVersionAtLeast(26, 2));
  EXPECT_EQ(HalSystemOSVersion().minor, 1u);
}

TEST_F(ProcessTaps, WhichProcessesATapHolds) {
  const pid_t app = launch("com.acme.app", kHalActivationPolicyRegular, true);
  const pid_t helper = launch("com.acme.app.helper", kHalTestNotAnApplication, true, app);
  const pid_t other = launch("com.other", kHalActivationPolicyRegular, true);
  // Shares the bundle id of the first application but has no audio object, so it can show when a
  // bundle tap picks a process up.
  const pid_t later = launch("com.acme.app", kHalActivationPolicyRegular, false);

  const HalObjectID byObject = makeTap({objectOf(app)});
  EXPECT_EQ(tapped(byObject), (std::vector<pid_t>{app}));
  HalTapDescription exclusive;
  HalObjectID appObject = objectOf(app);
  HalTapDescriptionInitStereoMixdown(&exclusive, &appObject, 1);
  // Turns the list round: the tap now holds the audio processes that are not named. The fourth
  // process is missing because it is no audio client yet, and the calling process does not appear
  // either.
  exclusive.exclusive = true;
  HalObjectID allButApp = 0;
  ASSERT_EQ(HalHardwareCreateProcessTap(&exclusive, &allButApp), kHalNoError);
  EXPECT_EQ(tapped(allButApp), (std::vector<pid_t>{helper, other}));

  // Bundle ids and process restore exist from version 26 on.
  const char* bundles[] = {"com.acme.app"};
  HalTapDescription byBundle;
  HalTapDescriptionInitStereoMixdown(&byBundle, nullptr, 0);
  byBundle.bundleIDs = bundles;
  byBundle.bundleIDCount = 1;
  // Receives the result of calls that are expected to fail; the taps that do get created have
  // variables of their own.
  HalObjectID tap = 0;
  EXPECT_EQ(HalHardwareCreateProcessTap(&byBundle, &tap), kHalUnsupportedOperationError);
  HalTapDescription restoring;
  HalObjectID helperObject = objectOf(helper);
  HalTapDescriptionInitStereoMixdown(&restoring, &helperObject, 1);
  restoring.processRestoreEnabled = true;
  EXPECT_EQ(HalHardwareCreateProcessTap(&restoring, &tap), kHalUnsupportedOperationError);

  // The descriptions stay as they were and only the version changes, so the version alone accounts
  // for the refusals above.
  HalTestSetOSVersion(26, 0, 0);
  HalObjectID bundleTap = 0, restoreTap = 0;
  ASSERT_EQ(HalHardwareCreateProcessTap(&byBundle, &bundleTap), kHalNoError);
  ASSERT_EQ(HalHardwareCreateProcessTap(&restoring, &restoreTap), kHalNoError);
  // A process of the bundle that is no audio client yet joins when it becomes one.
  EXPECT_EQ(tapped(bundleTap), (std::vector<pid_t>{app}));
  ASSERT_EQ(HalTestProcessPlay(later, speakers_, constantSignal(0.1f)), kHalNoError);
  // The new member is appended, so the tapped pids come in the order in which the processes
  // joined.
  EXPECT_EQ(tapped(bundleTap), (std::vector<pid_t>{app, later}));

  // A listed process that exits is tapped again when its bundle returns,
  // with process restore only.
  ASSERT_EQ(HalTestProcessExit(helper), kHalNoError);
  ASSERT_EQ(HalTestProcessExit(app), kHalNoError);
  EXPECT_TRUE(tapped(restoreTap).empty());
  EXPECT_TRUE(tapped(byObject).empty());
  // The returning processes have new pids and new objects, so only the bundle id can link them to
  // the old ones. The restoring tap follows the helper's id, the tap made by object without
  // restore stays empty, and the bundle tap lists the process that kept running before the one
  // that came back.
  const pid_t helperAgain = launch("com.acme.app.helper", kHalTestNotAnApplication, true);
  const pid_t appAgain = launch("com.acme.app", kHalActivationPolicyRegular, true);
  EXPECT_EQ(tapped(restoreTap), (std::vector<pid_t>{helperAgain}));
  EXPECT_TRUE(tapped(byObject).empty());
  EXPECT_EQ(tapped(bundleTap), (std::vector<pid_t>{later, appAgain}));

  // Properties and the system object's lists.
  EXPECT_EQ(getU32(bundleTap, kHalPropClass), kHalClassTap);
  const std::string uid = getString(bundleTap, kHalTapPropUID);
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(uid.size(), 36u);
  HalStringRef uidRef = HalStringCreateWithCString(uid.c_str());
  HalObjectID translated = 0;
  uint32_t size = sizeof translated;
  HalPropertyAddress a = addr(kHalSystemPropTranslateUIDToTap);
  // The qualifier is the string reference itself, so its address and the size of a reference are
  // passed, not the characters. The caller still owns the string and releases it afterwards.
  EXPECT_EQ(HalObjectGetPropertyData(kHalSystemObject, &a, sizeof uidRef, &uidRef, &size, &translated), kHalNoError);
  HalRelease(uidRef);
  EXPECT_EQ(translated, bundleTap);
  HalStreamDescription format{};
  // The size goes in as the room available and comes back as the bytes written, so it is set anew
  // before each use.
  size = sizeof format;
  a = addr(kHalTapPropFormat);
  ASSERT_EQ(HalObjectGetPropertyData(bundleTap, &a, 0, nullptr, &size, &format), kHalNoError);
  EXPECT_EQ(format.channelsPerFrame, 2u);
  EXPECT_EQ(format.sampleRate, 48000.0);
  // Taps are listed in the order of their creation. The two refused before the version change left
  // no entry.
  EXPECT_EQ(getIDs(kHalSystemObject, kHalSystemPropTapList),
            (std::vector<HalObjectID>{byObject, allButApp, bundleTap, restoreTap}));

  // Refused descriptions.
  HalTapDescription bad;
  // An existing object of the wrong class: a device cannot stand in for a process.
  HalObjectID notAProcess = speakers_;
  HalTapDescriptionInitStereoMixdown(&bad, &notAProcess, 1);
  EXPECT_EQ(HalHardwareCreateProcessTap(&bad, &tap), kHalBadObjectError);
  HalTapDescriptionInitStereoMixdown(&bad, nullptr, 0);
  bad.muteBehavior = 3;
  EXPECT_EQ(HalHardwareCreateProcessTap(&bad, &tap), kHalIllegalOperationError);
  // Puts back a valid mute behaviour so that the next two refusals can come only from the uuid:
  // first one that a living tap holds, then one that is malformed. The duplicate has to be tried
  // while the bundle tap still exists.
  bad.muteBehavior = kHalTapUnmuted;
  bad.uuid = uid.c_str();
  EXPECT_EQ(HalHardwareCreateProcessTap(&bad, &tap), kHalIllegalOperationError);
  bad.uuid = "not-a-uuid";
  EXPECT_EQ(HalHardwareCreateProcessTap(&bad, &tap), kHalIllegalOperationError);

  ASSERT_EQ(HalHardwareDestroyProcessTap(bundleTap), kHalNoError);
  EXPECT_EQ(HalHardwareDestroyProcessTap(bundleTap), kHalBadObjectError);
  EXPECT_EQ(getIDs(kHalSystemObject, kHalSystemPropTapList).size(), 3u);
}

TEST_F(ProcessTaps, AggregateDeliversWhatTheProcessesPlayOnTheirDevicesClocks) {
  const pid_t app = launch("com.acme.player", kHalActivationPolicyRegular, true);
  const pid_t helper = launch("com.acme.player.helper", kHalTestNotAnApplication, true, app);
  const pid_t bystander = launch("com.other", kHalActivationPolicyRegular, true);
  // Everything starts at the same host time: every clock counts from there.
  ASSERT_EQ(HalTestProcessPlay(app, speakers_, ramp()), kHalNoError);
  // Plays on another device than the first process, so the tap has to mix streams that have
  // different output offsets.
  ASSERT_EQ(HalTestProcessPlay(helper, usb_, constantSignal(0.25f)), kHalNoError);
  // Shares the speakers with a tapped process but is not in the tap. If its 0.125 leaked into the
  // mix, the exact comparison below would fail.
  ASSERT_EQ(HalTestProcessPlay(bystander, speakers_, constantSignal(0.125f)), kHalNoError);
  const HalObjectID tap = makeTap({objectOf(app), objectOf(helper)});
  const HalObjectID aggregate = makeAggregate(tap);
  HalTestAppClient* rec = recorder(aggregate);
  ASSERT_EQ(HalTestAppClientStart(rec), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(20000)), kHalNoError);

  HalTestRecording recording;
  ASSERT_EQ(HalTestAppClientReadRecording(rec, &recording), kHalNoError);
  ASSERT_EQ(recording.channels, 2u);
  // Leaves up to 1000 of the 20000 frames for audio that has not been delivered when the clock
  // stops.
  ASSERT_GE(recording.frames(), 19000u);
  // Tap frame t holds what each process played for output sample time t of
  // its device. A process's first frame goes out at F + F + output safety
  // offset: 1040 on the built-in output, 1048 on the USB interface.
  uint64_t checked = 0;
  for (const HalTestBlock& b : recording.blocks) {
    for (uint32_t i = 0; i < b.frames; ++i) {
      // The time comes from the block's own sample time, not from the position in the recording,
      // so the check holds even if the first block does not start at 0.
      const int64_t t = static_cast<int64_t>(b.sampleTime) + i;
      for (uint32_t c = 0; c < 2; ++c) {
        // Before frame 1040 both parts are silent. At 1040 the ramp starts at 0, and at 1048 the
        // constant joins, so channel 1 is then 17/65536 + 0.25. The sums stay below 1.25 in steps
        // of 1/65536, which a float holds exactly, so no tolerance is needed.
        const float expected = (t >= 1040 ? rampValue(t - 1040, c) : 0.0f) + (t >= 1048 ? 0.25f : 0.0f);
        ASSERT_EQ(recording.samples[(b.firstFrame + i) * 2 + c], expected) << "frame " << t << " channel " << c;
        ++checked;
      }
    }
  }
  // Shows that the blocks account for the whole recording and that the loop did not pass by
  // comparing nothing.
  EXPECT_EQ(checked, recording.frames() * 2);

  // A process that stops leaves the mix; one that plays again comes back.
  ASSERT_EQ(HalTestProcessStopPlaying(app), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(4096)), kHalNoError);
  ASSERT_EQ(HalTestAppClientReadRecording(rec, &recording), kHalNoError);
  const HalTestBlock& last = recording.blocks.back();
  // The left sample of the last frame. With the ramp gone, the helper's constant is what remains.
  EXPECT_EQ(recording.samples[(last.firstFrame + last.frames - 1) * 2], 0.25f);
}

TEST_F(ProcessTaps, MuteBehaviours) {
  // What the speakers are expected to do while the tap merely exists and while a client reads it
  // through the aggregate.
  struct Case {
    uint32_t behaviour;
    bool mutedUnread, mutedWhileRead;
  };
  const Case cases[] = {{kHalTapUnmuted, false, false}, {kHalTapMuted, true, true},
                        {kHalTapMutedWhenTapped, false, true}};
  const pid_t app = launch("com.acme.player", kHalActivationPolicyRegular, true);
  // The process and the capture run on through the cases, so each round has to end with the
  // speakers audible again or the next one would start from the wrong state.
  ASSERT_EQ(HalTestProcessPlay(app, speakers_, constantSignal(0.5f)), kHalNoError);
  ASSERT_EQ(HalTestCaptureStart(speakers_, 48000 * 10), kHalNoError);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const HalObjectID tap = makeTap({objectOf(app)}, c.behaviour);
    // Creating the aggregate does not count as reading the tap. Only the started client makes the
    // third behaviour mute.
    const HalObjectID aggregate = makeAggregate(tap);
    ASSERT_EQ(HalClockAdvance(framesToTicks(2048)), kHalNoError);
    EXPECT_EQ(lastBlockPeak(speakers_), c.mutedUnread ? 0.0f : 0.5f);

    HalTestAppClient* rec = recorder(aggregate);
    ASSERT_EQ(HalTestAppClientStart(rec), kHalNoError);
    // 2048 frames are four blocks of 512, so the last captured block lies well after the change
    // that is being checked.
    ASSERT_EQ(HalClockAdvance(framesToTicks(2048)), kHalNoError);
    EXPECT_EQ(lastBlockPeak(speakers_), c.mutedWhileRead ? 0.0f : 0.5f);
    HalTestProcessState state;
    ASSERT_EQ(HalTestProcessGetState(app, &state), kHalNoError);
    EXPECT_EQ(state.mutedNow, c.mutedWhileRead);
    // The tap hears the process either way.
    HalTestRecording recording;
    ASSERT_EQ(HalTestAppClientReadRecording(rec, &recording), kHalNoError);
    ASSERT_FALSE(recording.samples.empty());
    EXPECT_EQ(recording.samples.back(), 0.5f);

    // Stopping the client undoes the mute that depends on being read, while the plain muted tap
    // keeps the speakers silent until it is destroyed.
    ASSERT_EQ(HalTestAppClientStop(rec), kHalNoError);
    ASSERT_EQ(HalClockAdvance(framesToTicks(2048)), kHalNoError);
    EXPECT_EQ(lastBlockPeak(speakers_), c.mutedUnread ? 0.0f : 0.5f);
    // Both objects have to go before the next round, which creates an aggregate with the same uid.
    ASSERT_EQ(HalHardwareDestroyAggregateDevice(aggregate), kHalNoError);
    ASSERT_EQ(HalHardwareDestroyProcessTap(tap), kHalNoError);
    ASSERT_EQ(HalClockAdvance(framesToTicks(2048)), kHalNoError);
    EXPECT_EQ(lastBlockPeak(speakers_), 0.5f);
  }
}

TEST_F(ProcessTaps, AggregateDevicesAndTheirDescriptions) {
  const pid_t app = launch("com.acme.player", kHalActivationPolicyRegular, true);
  const HalObjectID tap = makeTap({objectOf(app)});
  const std::string tapUID = getString(tap, kHalTapPropUID);
  struct Case {
    const char* name;
    std::string json;
    HalStatus status;
  };
  // Each description breaks one rule. Sub-devices get a status of their own because the request is
  // well formed but not supported. The uid "agg.1" can appear twice since a refused call leaves no
  // device behind.
  const Case cases[] = {
      {"not JSON", "{", kHalIllegalOperationError},
      {"not an object", "[]", kHalIllegalOperationError},
      {"no uid", R"({"name": "x", "taps": []})", kHalIllegalOperationError},
      {"uid in use", R"({"uid": "hal.sim.builtin-output"})", kHalIllegalOperationError},
      {"unknown tap", R"({"uid": "agg.1", "taps": [{"uid": "00000000-0000-4000-8000-000000000000"}]})",
       kHalIllegalOperationError},
      {"sub-devices", R"({"uid": "agg.1", "subdevices": [{"uid": "hal.sim.builtin-output"}]})",
       kHalUnsupportedOperationError},
  };
  const size_t devicesBefore = getIDs(kHalSystemObject, kHalPropDeviceList).size();
  for (const Case& c : cases) {
    HalObjectID device = 0;
    EXPECT_EQ(HalHardwareCreateAggregateDevice(c.json.c_str(), &device), c.status) << c.name;
  }
  EXPECT_EQ(getIDs(kHalSystemObject, kHalPropDeviceList).size(), devicesBefore);

  const HalObjectID aggregate = makeAggregate(tap, "agg.2");
  EXPECT_EQ(getIDs(kHalSystemObject, kHalPropDeviceList).back(), aggregate);
  EXPECT_EQ(deviceByUID("agg.2"), aggregate);
  EXPECT_EQ(getU32(aggregate, kHalPropClass), kHalClassAggregateDevice);
  EXPECT_EQ(getU32(aggregate, kHalPropTransportType), kHalTransportAggregate);
  // The description said "private": true, and the device reports itself as hidden although the
  // device list still contains it.
  EXPECT_EQ(getU32(aggregate, kHalPropIsHidden), 1u);
  EXPECT_EQ(getString(aggregate, kHalPropName), "Tap Aggregate");
  EXPECT_EQ(getIDs(aggregate, kHalAggregatePropTapList), (std::vector<HalObjectID>{tap}));
  // The tap appears as a single stereo input stream. There is no output side, so the aggregate can
  // be recorded from but not played to.
  EXPECT_EQ(streamChannels(aggregate, kHalScopeInput), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(streamChannels(aggregate, kHalScopeOutput).empty());
  EXPECT_EQ(getIDs(aggregate, kHalPropStreams, kHalScopeInput).size(), 1u);
  EXPECT_TRUE(getIDs(aggregate, kHalPropStreams, kHalScopeOutput).empty());
  // These settings stay in force for the run below. The 4096 frames of each advance are counted at
  // 48000, which makes about 3763 frames at 44100, or roughly 29 callbacks of 128 frames.
  EXPECT_EQ(setF64(aggregate, kHalPropNominalSampleRate, 44100), kHalNoError);
  EXPECT_EQ(getF64(aggregate, kHalPropNominalSampleRate), 44100.0);
  EXPECT_EQ(setF64(aggregate, kHalPropNominalSampleRate, 22050), kHalIllegalOperationError);
  EXPECT_EQ(setU32(aggregate, kHalPropBufferFrameSize, 128), kHalNoError);
  EXPECT_EQ(setU32(aggregate, kHalPropBufferFrameSize, 8192), kHalIllegalOperationError);

  // A tap destroyed under a running aggregate leaves it running on silence.
  ASSERT_EQ(HalTestProcessPlay(app, speakers_, constantSignal(0.5f)), kHalNoError);
  HalTestAppClient* rec = recorder(aggregate);
  ASSERT_EQ(HalTestAppClientStart(rec), kHalNoError);
  ASSERT_EQ(HalClockAdvance(framesToTicks(4096)), kHalNoError);
  ASSERT_EQ(HalHardwareDestroyProcessTap(tap), kHalNoError);
  // Counted after the tap is destroyed, so any increase comes from the aggregate running without
  // it. The process keeps playing 0.5, and the final sample of 0 shows that none of it arrives any
  // more.
  const uint64_t callbacks = HalTestAppClientGetStats(rec).callbacks;
  ASSERT_EQ(HalClockAdvance(framesToTicks(4096)), kHalNoError);
  EXPECT_GT(HalTestAppClientGetStats(rec).callbacks, callbacks);
  HalTestRecording recording;
  ASSERT_EQ(HalTestAppClientReadRecording(rec, &recording), kHalNoError);
  EXPECT_EQ(recording.samples.back(), 0.0f);

  // Destroying the aggregate removes it; a device that is none is refused.
  EXPECT_EQ(HalHardwareDestroyAggregateDevice(speakers_), kHalIllegalOperationError);
  ASSERT_EQ(HalHardwareDestroyAggregateDevice(aggregate), kHalNoError);
  EXPECT_EQ(getIDs(kHalSystemObject, kHalPropDeviceList).size(), devicesBefore);
  EXPECT_EQ(HalHardwareDestroyAggregateDevice(aggregate), kHalBadObjectError);

  // The calls count, and faults apply to them.
  HalTestCallCountsReset();
  // The fault is used up by one call: the first creation fails and the second succeeds. The
  // refused call is counted as well, hence 2.
  ASSERT_EQ(HalTestFaultAdd(kHalSystemObject, kHalCallCreateProcessTap, kHalWildcard, kHalPermissionsError, 1,
                            nullptr),
            kHalNoError);
  HalTapDescription d;
  HalTapDescriptionInitStereoMixdown(&d, nullptr, 0);
  HalObjectID refused = 0;
  EXPECT_EQ(HalHardwareCreateProcessTap(&d, &refused), kHalPermissionsError);
  EXPECT_EQ(HalHardwareCreateProcessTap(&d, &refused), kHalNoError);
  EXPECT_EQ(HalTestCallCount(kHalSystemObject, kHalCallCreateProcessTap, kHalWildcard), 2u);
}

}  // namespace
