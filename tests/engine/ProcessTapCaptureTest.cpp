// Application capture and the running-application list against the audio
// server stand-in's simulated processes, in stepped time on its default
// devices (48 kHz, 512-frame buffers).
#include "ChannelRingBuffer.h"
#include "ProcessTapCapture.h"

#include <gtest/gtest.h>
#include <hal/RtCheck.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "ServerTestSupport.h"
#include "hal/HalTap.h"

using haltest::getIDs;
using haltest::getString;
using haltest::getU32;
using qev::ProcessTapCapture;
using qev::RunningAppInfo;

namespace {

constexpr double kRate = 48000;
// Smaller than the devices' own 512-frame buffers, so the checks of bufferFrameSize() show that
// the capture's request took effect and not the default.
constexpr std::uint32_t kFrames = 128;

// Clock ticks are nanoseconds here. Rounding up keeps a step from ending just short of its last
// frame: 8192 frames are 170666666.67 ns and become 170666667.
std::uint64_t framesToTicks(double frames) { return static_cast<std::uint64_t>(std::ceil(frames * 1e9 / kRate)); }

// A signal whose value differs from frame to frame and between channels, so a lost, repeated or
// shifted frame or a swapped channel shows up in a comparison. A constant signal would hide all of
// these.
HalSignal ramp()
{
    HalSignal s;
    s.kind = kHalSignalRamp;
    return s;
}

// The value the ramp signal has at a frame counted from the start of play. The frame must not be
// negative, because the remainder would then be negative too; the caller checks that first.
float rampValue(std::int64_t frame, std::uint32_t channel)
{
    // Frame 3 on channel 1 gives 7/65536, and frame 32768 on channel 0 wraps to 0. The values are
    // multiples of 2^-16 below 1, which a float holds exactly, so they can be compared with ==.
    return static_cast<float>(((frame * 2 + channel) % 65536) / 65536.0);
}

// What launch() needs to simulate a process. The tests fill it by position, so the order of the
// fields matters. The defaults describe a background process with an audio object and no parent
// among the launched ones.
struct Proc {
    std::string bundleID;
    std::string name;
    std::int32_t policy = kHalTestNotAnApplication;
    // False gives a process the audio server does not know yet. It can still take part as a
    // parent, or start to play later.
    bool audioObject = true;
    // Helpers without a telling bundle id are attributed to an application by following this link
    // upwards.
    pid_t parent = 1;
};

// Gives each test its own server, while the processes, faults and system version set through the
// HalTest calls are put back by hand in TearDown(). Time stands still until a test advances the
// clock, so whatever a test sets up between two steps happens at one instant.
class ProcessTapCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<haltest::Server>();
        ASSERT_EQ(server_->status, kHalNoError);
        speakers_ = haltest::deviceByUID("hal.sim.builtin-output");
        usb_ = haltest::deviceByUID("hal.sim.usb-interface");
    }
    void TearDown() override
    {
        // Some tests add lasting faults without keeping their handle, so clearing them all here is
        // what keeps them out of the next test.
        HalTestFaultClearAll();
        HalTestProcessExitAll();
        // Tests that set no version rely on one before 26, where a tap lists processes and not
        // bundle ids.
        HalTestSetOSVersion(15, 0, 0);
    }

    static pid_t launch(const Proc& p)
    {
        return haltest::launchProcess(p.bundleID, p.name, p.policy, p.audioObject, p.parent);
    }
    // The assertion returns from this helper only: the test is marked as failed but runs on.
    static void play(pid_t pid, HalObjectID device, const HalSignal& signal)
    {
        ASSERT_EQ(HalTestProcessPlay(pid, device, signal), kHalNoError);
    }
    // Uses EXPECT because a fatal assertion cannot return from a function with a result. After a
    // failure the caller gets the info as the call left it.
    static HalTestTapInfo tapInfo(HalObjectID tap)
    {
        HalTestTapInfo info;
        EXPECT_EQ(HalTestGetTapInfo(tap, &info), kHalNoError);
        return info;
    }
    // The callback holds a reference, so the ring has to outlive any capture still running with
    // it.
    static ProcessTapCapture::CaptureCallback into(qev::ChannelRingBuffer& ring)
    {
        // The callback gets the channel count before the frame count, writePlanar() takes them the
        // other way round. Both are 32-bit integers, so the compiler would not notice a swap.
        return [&ring](const float* const* channels, std::uint32_t count, std::uint32_t frames) {
            ring.writePlanar(channels, frames, count);
        };
    }
    // Everything the ring holds but two frames, read without resampling (a
    // fill exactly at the target gives the ratio 1).
    static std::vector<std::vector<float>> drain(qev::ChannelRingBuffer& ring)
    {
        // Needs at least two frames in the ring, since the unsigned subtraction would wrap below
        // that. With 20000 frames it reads 19998 and leaves 2, the target fill passed to
        // readPlanar().
        const std::uint32_t frames = ring.availableFrames() - 2;
        std::vector<std::vector<float>> channels(2, std::vector<float>(frames));
        float* out[2] = {channels[0].data(), channels[1].data()};
        ring.readPlanar(out, 2, frames, 2, false);
        // Guards the exact comparisons in the tests: at any other ratio the samples would be
        // interpolated and no longer equal to what was played.
        EXPECT_EQ(ring.lastRatio(), 1.0);
        return channels;
    }
    // Nothing of a capture exists any more: no tap, no aggregate device.
    static void expectNothingLeft(const ProcessTapCapture& capture)
    {
        // Asks both the capture and the server, because an id set back to 0 does not show that the
        // object behind it was destroyed. The tap list must be empty as a whole, so this fits only
        // where no other capture is running.
        EXPECT_EQ(capture.tapID(), 0u);
        EXPECT_EQ(capture.aggregateDeviceID(), 0u);
        EXPECT_FALSE(capture.running());
        EXPECT_TRUE(getIDs(kHalSystemObject, kHalSystemPropTapList).empty());
        for (HalObjectID device : getIDs(kHalSystemObject, kHalPropDeviceList)) {
            EXPECT_NE(getU32(device, kHalPropClass), kHalClassAggregateDevice);
        }
    }

    std::unique_ptr<haltest::Server> server_;
    HalObjectID speakers_ = 0, usb_ = 0;
};

// ---- The running-application list ----

TEST_F(ProcessTapCaptureTest, ListAttributesHelpersAndSortsPlayingFirstThenByName)
{
    const pid_t launcher = launch({"", "launcher", kHalTestNotAnApplication, false});
    const pid_t browser = launch({"com.b.browser", "Browser", kHalActivationPolicyRegular});
    // Only this renderer and the browser's other helper play, not the browser itself, yet the list
    // has to show the browser as playing and neither helper as an entry.
    const pid_t renderer = launch({"com.b.browser.helper.renderer", "Renderer", kHalTestNotAnApplication, true, browser});
    const pid_t browserHelper =
        launch({"com.b.browser.helper", "Browser Helper", kHalActivationPolicyProhibited, true, browser});
    const pid_t zeta = launch({"com.z.zeta", "Zeta", kHalActivationPolicyRegular});
    launch({"com.z.zeta.helper", "Zeta Helper", kHalTestNotAnApplication, true, launcher});  // by bundle prefix
    // Has no audio object itself, so the way from the next process up to Zeta leads through a
    // process the audio server does not list.
    const pid_t middle = launch({"", "middle", kHalTestNotAnApplication, false, zeta});
    const pid_t deep = launch({"", "deep", kHalTestNotAnApplication, true, middle});  // grandchild of Zeta
    const pid_t alpha = launch({"com.a.alpha", "alpha", kHalActivationPolicyRegular, false});
    // Without a name the bundle id is shown instead.
    const pid_t beta = launch({"com.beta", "", kHalActivationPolicyRegular, false});
    launch({"", "No Bundle", kHalActivationPolicyRegular, false});  // an application without bundle id
    // Not a regular application: it is listed because of its audio object and drops out below,
    // once the process list cannot be read.
    const pid_t tray = launch({"com.t.tray", "Tray", kHalActivationPolicyAccessory});
    // An idle shared web process, which is left out, unlike the playing one after it.
    launch({"com.apple.WebKit.WebContent", "", kHalTestNotAnApplication});
    const pid_t gpu = launch({"com.apple.WebKit.GPU", "", kHalTestNotAnApplication});
    // With neither bundle id nor name, only the pid is left to make a name from.
    const pid_t anonymous = launch({"", "", kHalTestNotAnApplication});
    // No process with this parent pid was launched, so the search for an owner ends without one
    // and the process is listed for itself.
    const pid_t orphan = launch({"com.o.orphan", "", kHalTestNotAnApplication, true, 4900001});
    play(renderer, speakers_, haltest::constantSignal(0.1f));
    play(browserHelper, speakers_, haltest::constantSignal(0.1f));
    play(deep, speakers_, haltest::constantSignal(0.1f));
    play(tray, usb_, haltest::constantSignal(0.1f));
    play(gpu, usb_, haltest::constantSignal(0.1f));

    // Names sort by character code within the playing and the idle group, capitals before small
    // letters: Zeta comes before com.apple.WebKit.GPU, and "Process ..." before alpha.
    const std::vector<RunningAppInfo> expected = {
        {browser, "com.b.browser", "Browser", true},
        {tray, "com.t.tray", "Tray", true},
        {zeta, "com.z.zeta", "Zeta", true},
        {gpu, "com.apple.WebKit.GPU", "com.apple.WebKit.GPU", true},
        {anonymous, "", "Process " + std::to_string(anonymous), false},
        {alpha, "com.a.alpha", "alpha", false},
        {beta, "com.beta", "com.beta", false},
        {orphan, "com.o.orphan", "com.o.orphan", false},
    };
    EXPECT_EQ(ProcessTapCapture::enumerateAudioProcesses(), expected);

    // Unreadable playing states leave everyone idle (and the idle web
    // content out).
    std::uint32_t fault = 0;
    // The count of -1 keeps the fault in force for the whole enumeration, which asks more than one
    // process; the handle is there to remove it afterwards.
    ASSERT_EQ(HalTestFaultAdd(kHalWildcard, kHalCallGetPropertyData, kHalProcessPropIsRunningOutput,
                              kHalUnspecifiedError, -1, &fault),
              kHalNoError);
    std::vector<std::string> names;
    for (const RunningAppInfo& app : ProcessTapCapture::enumerateAudioProcesses()) {
        EXPECT_FALSE(app.isAudioRunning);
        names.push_back(app.name);
    }
    // One name fewer than before: the GPU process now counts as idle, and idle web processes are
    // not listed.
    EXPECT_EQ(names, (std::vector<std::string>{"Browser", "Process " + std::to_string(anonymous), "Tray", "Zeta",
                                               "alpha", "com.beta", "com.o.orphan"}));
    HalTestFaultRemove(fault);

    // Without the process list only the regular applications remain.
    ASSERT_EQ(HalTestFaultAdd(kHalSystemObject, kHalCallGetPropertyDataSize, kHalSystemPropProcessObjectList,
                              kHalUnspecifiedError, -1, nullptr),
              kHalNoError);
    // The browser's helpers still play, but without the process list nothing says so, hence false
    // throughout. The regular application without bundle id stays out here too.
    const std::vector<RunningAppInfo> regularOnly = {
        {browser, "com.b.browser", "Browser", false},
        {zeta, "com.z.zeta", "Zeta", false},
        {alpha, "com.a.alpha", "alpha", false},
        {beta, "com.beta", "com.beta", false},
    };
    EXPECT_EQ(ProcessTapCapture::enumerateAudioProcesses(), regularOnly);
}

// ---- Capturing ----

TEST_F(ProcessTapCaptureTest, CapturesTheApplicationAndItsHelpersIntoARing)
{
    const pid_t launcher = launch({"", "launcher", kHalTestNotAnApplication, false});
    const pid_t player = launch({"com.acme.player", "Player", kHalActivationPolicyRegular});
    // The renderer was started by another process; its bundle id selects it.
    const pid_t renderer = launch({"com.acme.player.helper.renderer", "", kHalTestNotAnApplication, true, launcher});
    // A helper without bundle id descends from the player.
    const pid_t worker = launch({"", "worker", kHalTestNotAnApplication, true, player});
    // Plays on the same device as the player. Its 0.5 must not turn up in the ring, which shows
    // that the tap selects processes and not a device.
    const pid_t other = launch({"com.other", "Other", kHalActivationPolicyRegular});
    // Everything starts at one host time, so every clock counts from there.
    play(player, speakers_, ramp());
    // On another device than the player, so the capture has to mix across devices. This 0.25 and
    // the worker's 0.125 add up to the 0.375 expected below, without rounding.
    play(renderer, usb_, haltest::constantSignal(0.25f));
    play(worker, usb_, haltest::constantSignal(0.125f));
    play(other, speakers_, haltest::constantSignal(0.5f));

    qev::ChannelRingBuffer ring(2);
    ProcessTapCapture capture;
    ASSERT_TRUE(capture.start("com.acme.player", 0, false, kFrames, kRate, into(ring)));
    ASSERT_TRUE(capture.running());
    const HalTestTapInfo tap = tapInfo(capture.tapID());
    EXPECT_EQ(tap.name, "Tandrel Tap (com.acme.player)");
    EXPECT_TRUE(tap.isPrivate);
    EXPECT_FALSE(tap.mono);
    EXPECT_EQ(tap.muteBehavior, static_cast<std::uint32_t>(kHalTapUnmuted));
    EXPECT_EQ(tap.tappedPIDs, (std::vector<pid_t>{player, renderer, worker}));
    EXPECT_TRUE(tap.bundleIDs.empty());  // no taps by bundle id before version 26
    EXPECT_FALSE(tap.processRestore);
    const HalObjectID aggregate = capture.aggregateDeviceID();
    EXPECT_EQ(getString(aggregate, kHalPropName), ProcessTapCapture::kAggregateName);
    // A search confined to position 0, which makes this a test for the prefix; the rest of the UID
    // is left open.
    EXPECT_EQ(getString(aggregate, kHalPropDeviceUID).rfind(ProcessTapCapture::kAggregateUIDPrefix, 0), 0u);
    EXPECT_EQ(getU32(aggregate, kHalPropIsHidden), 1u);
    EXPECT_EQ(getIDs(aggregate, kHalAggregatePropTapList), (std::vector<HalObjectID>{capture.tapID()}));
    EXPECT_EQ(capture.deviceClient().inputChannels(), 2u);
    EXPECT_EQ(capture.deviceClient().bufferFrameSize(), kFrames);

    // A count of zero violations means something only while the check is armed. The reset then
    // drops what was counted before, so the result covers just the clock step.
    ASSERT_TRUE(HalRtCheckIsArmed());
    HalRtCheckReset();
    ASSERT_EQ(HalClockAdvance(framesToTicks(20000)), kHalNoError);
    EXPECT_EQ(HalRtCheckViolationCount(), 0u);

    // Ring frame t is tap frame t: each process's frame for output sample
    // time t of its device, whose first frames go out at 1040 (built-in
    // output) and 1048 (USB interface).
    const auto channels = drain(ring);
    // Of the 20000 frames stepped, two stay in the ring and the last ones may not have been
    // delivered yet; the margin allows for that but not for a capture that stalls.
    ASSERT_GE(channels[0].size(), 19000u);
    for (std::size_t t = 0; t < channels[0].size(); ++t) {
        for (std::uint32_t c = 0; c < 2; ++c) {
            const std::int64_t frame = static_cast<std::int64_t>(t);
            // On channel 0, frame 1039 is silent, frame 1047 has the ramp alone at 14/65536, and
            // frame 1048 has 16/65536 + 0.375.
            const float expected =
                (frame >= 1040 ? rampValue(frame - 1040, c) : 0.0f) + (frame >= 1048 ? 0.375f : 0.0f);
            ASSERT_EQ(channels[c][t], expected) << "frame " << t << " channel " << c;
        }
    }

    capture.stop();
    expectNothingLeft(capture);
    EXPECT_EQ(capture.bundleID(), "com.acme.player");  // the parameters stay
}

TEST_F(ProcessTapCaptureTest, MutedApplicationIsSilentOnItsOwnDeviceWhileTapped)
{
    const pid_t player = launch({"com.acme.player", "Player", kHalActivationPolicyRegular});
    // The clock does not move between this and the start of the capture, so no block is played
    // unmuted and the peak from sample time 0 on can be expected to be zero.
    play(player, speakers_, haltest::constantSignal(0.5f));
    ASSERT_EQ(HalTestCaptureStart(speakers_, 48000 * 5), kHalNoError);
    // The highest level the device played in blocks that begin at or after a sample time. A block
    // that begins earlier is skipped whole.
    auto speakerPeakSince = [&](double sampleTime) {
        HalTestRecording rec;
        EXPECT_EQ(HalTestCaptureRead(speakers_, &rec), kHalNoError);
        float peak = 0;
        std::uint64_t frames = 0;
        for (const HalTestBlock& b : rec.blocks) {
            if (b.sampleTime < sampleTime) continue;
            frames += b.frames;
            // The recording is interleaved stereo, hence the factor 2: a block of 512 frames at
            // frame 512 covers samples 1024 to 2047.
            for (std::uint64_t i = b.firstFrame * 2; i < (b.firstFrame + b.frames) * 2; ++i) {
                peak = std::max(peak, std::fabs(rec.samples[i]));
            }
        }
        // Without this, a stretch with no blocks would pass as silence.
        EXPECT_GT(frames, 0u);
        return peak;
    };

    qev::ChannelRingBuffer ring(2);
    ProcessTapCapture capture;
    ASSERT_TRUE(capture.start("com.acme.player", 0, true, kFrames, kRate, into(ring)));
    EXPECT_EQ(tapInfo(capture.tapID()).muteBehavior, static_cast<std::uint32_t>(kHalTapMutedWhenTapped));
    ASSERT_EQ(HalClockAdvance(framesToTicks(8192)), kHalNoError);
    EXPECT_EQ(speakerPeakSince(0), 0.0f);  // never heard on the speakers
    EXPECT_EQ(drain(ring)[0].back(), 0.5f);  // but captured

    // Unmuting restarts the capture with the stored parameters: heard both ways.
    const HalObjectID mutedTap = capture.tapID();
    // The mute behaviour changes by way of a new tap, so the tap id is different afterwards and
    // must be read again.
    ASSERT_TRUE(capture.setMuteWhenCapturing(false));
    EXPECT_NE(capture.tapID(), mutedTap);
    EXPECT_EQ(getIDs(kHalSystemObject, kHalSystemPropTapList), (std::vector<HalObjectID>{capture.tapID()}));
    EXPECT_EQ(tapInfo(capture.tapID()).muteBehavior, static_cast<std::uint32_t>(kHalTapUnmuted));
    EXPECT_EQ(capture.deviceClient().bufferFrameSize(), kFrames);
    ASSERT_EQ(HalClockAdvance(framesToTicks(8192)), kHalNoError);
    // 16384 is the sum of the two steps of 8192 frames, which keeps the muted blocks out of the
    // peak.
    EXPECT_EQ(speakerPeakSince(16384), 0.5f);
    EXPECT_EQ(drain(ring)[0].back(), 0.5f);
    EXPECT_TRUE(capture.setMuteWhenCapturing(false));  // unchanged: nothing to do

    // A stopped capture only stores the flag for its next start.
    capture.stop();
    ASSERT_TRUE(capture.setMuteWhenCapturing(true));
    EXPECT_FALSE(capture.running());
    EXPECT_TRUE(capture.muteWhenCapturing());
}

TEST_F(ProcessTapCaptureTest, FailedStartsLeaveNothingBehind)
{
    const pid_t player = launch({"com.acme.player", "Player", kHalActivationPolicyRegular});
    launch({"com.acme.silent", "Silent", kHalActivationPolicyRegular, false});
    play(player, speakers_, haltest::constantSignal(0.5f));
    // Returns a function that sets the fault when called, so each case arms its own just before
    // its start. The arguments are copied because they are gone by then. The count of 1 fails a
    // single call.
    auto fault = [](HalObjectID object, std::uint32_t call) {
        return [=] { HalTestFaultAdd(object, call, kHalWildcard, kHalUnspecifiedError, 1, nullptr); };
    };
    struct Case {
        const char* name;
        std::string bundleID;
        std::int32_t pid;
        bool callback;
        std::function<void()> arrange;
        // These count calls, refused ones included: a refused tap is 1 made and 0 destroyed, as
        // there is nothing to destroy.
        std::uint64_t tapsMade, tapsDestroyed, aggregatesMade, aggregatesDestroyed, ioProcsMade;
    };
    // From the fourth case on, the cases follow the order in which a start builds its parts: tap,
    // aggregate device, IO procedure, IO start. Each fails one step later than the one before and
    // has to undo one part more. The last case selects by pid alone.
    const Case cases[] = {
        {"empty callback", "com.acme.player", 0, false, [] {}, 0, 0, 0, 0, 0},
        {"neither bundle id nor pid", "", 0, true, [] {}, 0, 0, 0, 0, 0},
        {"no audio process before version 26", "com.acme.silent", 0, true, [] {}, 0, 0, 0, 0, 0},
        {"tap refused", "com.acme.player", 0, true, fault(kHalSystemObject, kHalCallCreateProcessTap), 1, 0, 0, 0,
         0},
        {"aggregate refused", "com.acme.player", 0, true, fault(kHalSystemObject, kHalCallCreateAggregateDevice), 1,
         1, 1, 0, 0},
        {"IO procedure refused", "com.acme.player", 0, true, fault(kHalWildcard, kHalCallCreateIOProc), 1, 1, 1, 1,
         0},
        {"IO start refused", "", player, true, fault(kHalWildcard, kHalCallStart), 1, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HalTestCallCountsReset();
        c.arrange();
        qev::ChannelRingBuffer ring(2);
        ProcessTapCapture capture;
        EXPECT_FALSE(capture.start(c.bundleID, c.pid, false, kFrames, kRate,
                                   c.callback ? into(ring) : ProcessTapCapture::CaptureCallback()));
        // The capture is still alive here, so the failed start must have cleaned up itself; the
        // destructor has not had its turn.
        expectNothingLeft(capture);
        EXPECT_EQ(HalTestCallCount(kHalWildcard, kHalCallCreateProcessTap, kHalWildcard), c.tapsMade);
        EXPECT_EQ(HalTestCallCount(kHalWildcard, kHalCallDestroyProcessTap, kHalWildcard), c.tapsDestroyed);
        EXPECT_EQ(HalTestCallCount(kHalWildcard, kHalCallCreateAggregateDevice, kHalWildcard), c.aggregatesMade);
        EXPECT_EQ(HalTestCallCount(kHalWildcard, kHalCallDestroyAggregateDevice, kHalWildcard), c.aggregatesDestroyed);
        // Every IO procedure made on the way is gone again.
        EXPECT_EQ(HalTestCallCount(kHalWildcard, kHalCallDestroyIOProc, kHalWildcard), c.ioProcsMade);
        HalTestFaultClearAll();
    }

    // A start that fails releases what the previous one made.
    ProcessTapCapture capture;
    qev::ChannelRingBuffer ring(2);
    ASSERT_TRUE(capture.start("com.acme.player", 0, false, kFrames, kRate, into(ring)));
    // An empty callback is refused, but not before the running capture is given up: a failed start
    // does not leave the old one going.
    EXPECT_FALSE(capture.start("com.acme.player", 0, false, kFrames, kRate, {}));
    expectNothingLeft(capture);
}

TEST_F(ProcessTapCaptureTest, ARestartTakesUpTheApplicationOnceItHasAudioAndAfterItStartedAgain)
{
    qev::ChannelRingBuffer ring(2);
    ProcessTapCapture capture;
    EXPECT_FALSE(capture.start("com.acme.app", 0, false, kFrames, kRate, into(ring))) << "not running yet";
    // A failed start still stores its parameters, callback included, which is why restart() takes
    // no arguments and can succeed once the application runs.
    EXPECT_FALSE(capture.restart()) << "still not running";
    const pid_t first = launch({"com.acme.app", "App", kHalActivationPolicyRegular});
    ASSERT_TRUE(capture.restart());
    EXPECT_EQ(tapInfo(capture.tapID()).tappedPIDs, (std::vector<pid_t>{first}));
    EXPECT_FALSE(capture.processesGone());

    // The application quits: its tap holds nothing; started anew it is a
    // new process, which only a restart takes up.
    ASSERT_EQ(HalTestProcessExit(first), kHalNoError);
    EXPECT_TRUE(capture.processesGone());
    const pid_t second = launch({"com.acme.app", "App", kHalActivationPolicyRegular});
    // The new process has the same bundle id, but this tap was made from a list of processes and
    // stays empty.
    EXPECT_TRUE(capture.processesGone());
    ASSERT_TRUE(capture.restart());
    EXPECT_EQ(tapInfo(capture.tapID()).tappedPIDs, (std::vector<pid_t>{second}));
    EXPECT_FALSE(capture.processesGone());
    play(second, speakers_, haltest::constantSignal(0.5f));
    ASSERT_EQ(HalClockAdvance(framesToTicks(8192)), kHalNoError);
    EXPECT_EQ(drain(ring)[1].back(), 0.5f);

    // A stopped capture has nothing to lose; a tap by bundle id (system
    // version 26) follows the application itself.
    capture.stop();
    EXPECT_FALSE(capture.processesGone());
    HalTestSetOSVersion(26, 0, 0);
    ASSERT_TRUE(capture.restart());
    ASSERT_EQ(HalTestProcessExit(second), kHalNoError);
    EXPECT_FALSE(capture.processesGone());
}

// Processes of the application that start while it is captured (a second
// instance, a helper) are taken up by a new tap beside the running one,
// which delivers until the new one does and is then released.
TEST_F(ProcessTapCaptureTest, ARunningCaptureTakesUpProcessesOfItsApplicationThatStartLater)
{
    const pid_t first = launch({"com.acme.app", "App", kHalActivationPolicyRegular});
    play(first, speakers_, haltest::constantSignal(0.25f));
    qev::ChannelRingBuffer ring(2);
    ProcessTapCapture capture;
    ASSERT_TRUE(capture.start("com.acme.app", 0, false, kFrames, kRate, into(ring)));
    EXPECT_FALSE(capture.missesProcesses());
    ASSERT_EQ(HalClockAdvance(framesToTicks(4096)), kHalNoError);

    const pid_t second = launch({"com.acme.app", "App", kHalActivationPolicyRegular});
    // Its empty bundle id leaves descent from the first process as the only way to attribute it to
    // the application.
    const pid_t helper = launch({"", "helper", kHalTestNotAnApplication, true, first});
    play(second, speakers_, haltest::constantSignal(0.5f));
    EXPECT_TRUE(capture.missesProcesses());
    EXPECT_FALSE(capture.processesGone());
    const HalObjectID firstTap = capture.tapID();
    // The capture's tapID() names the new tap from here on, although the old one still delivers
    // until the clock moves.
    ASSERT_TRUE(capture.takeUpProcesses());
    EXPECT_NE(capture.tapID(), firstTap);
    EXPECT_EQ(tapInfo(capture.tapID()).tappedPIDs, (std::vector<pid_t>{first, second, helper}));
    EXPECT_FALSE(capture.missesProcesses());
    // No time has passed since the new tap was made, so this call must change nothing. It has to
    // be called again later to let the old tap go.
    capture.releaseReplaced();
    EXPECT_EQ(getIDs(kHalSystemObject, kHalSystemPropTapList).size(), 2u)
        << "the first tap goes only once the new one delivers";
    ASSERT_EQ(HalClockAdvance(framesToTicks(8192)), kHalNoError);
    capture.releaseReplaced();
    EXPECT_EQ(getIDs(kHalSystemObject, kHalSystemPropTapList), (std::vector<HalObjectID>{capture.tapID()}));
    std::size_t aggregates = 0;
    for (HalObjectID device : getIDs(kHalSystemObject, kHalPropDeviceList)) {
        aggregates += getU32(device, kHalPropClass) == kHalClassAggregateDevice;
    }
    EXPECT_EQ(aggregates, 1u);
    // The first process throughout, joined by the second once the new tap
    // delivers; from then on nothing comes from the first tap.
    const std::vector<float> left = drain(ring)[0];
    // Skips the silence before the first process is heard.
    std::size_t t = 0;
    while (t < left.size() && left[t] == 0.0f) ++t;
    ASSERT_LT(t, left.size());
    bool joined = false;
    for (; t < left.size(); ++t) {
        // Once the sum 0.25 + 0.5 is reached it has to hold to the end. A gap would give 0, both
        // taps at once 1.0, and a return to the first tap 0.25; each of these fails. The helper
        // does not play and adds nothing.
        joined = joined || left[t] == 0.75f;
        ASSERT_EQ(left[t], joined ? 0.75f : 0.25f) << "frame " << t;
    }
    EXPECT_TRUE(joined);

    // The second process quits (the capture goes on with the others) and
    // starts again; a refused tap leaves the running capture as it is.
    ASSERT_EQ(HalTestProcessExit(second), kHalNoError);
    // Gone means that none of the tapped processes is left. One that quit is not counted as
    // missing either, so no new tap is called for.
    EXPECT_FALSE(capture.processesGone());
    EXPECT_FALSE(capture.missesProcesses());
    const pid_t third = launch({"com.acme.app", "App", kHalActivationPolicyRegular});
    EXPECT_TRUE(capture.missesProcesses());
    const HalObjectID tap = capture.tapID();
    // Refuses one call only: the first attempt fails and the second, with nothing else changed,
    // succeeds.
    ASSERT_EQ(HalTestFaultAdd(kHalSystemObject, kHalCallCreateProcessTap, kHalWildcard, kHalUnspecifiedError, 1,
                              nullptr),
              kHalNoError);
    EXPECT_FALSE(capture.takeUpProcesses());
    EXPECT_TRUE(capture.running());
    EXPECT_EQ(capture.tapID(), tap);
    EXPECT_EQ(getIDs(kHalSystemObject, kHalSystemPropTapList), (std::vector<HalObjectID>{tap}));
    ASSERT_TRUE(capture.takeUpProcesses());
    EXPECT_EQ(tapInfo(capture.tapID()).tappedPIDs, (std::vector<pid_t>{first, helper, third}));
    // Stopped before the new tap delivered: both go.
    capture.stop();
    expectNothingLeft(capture);
    EXPECT_FALSE(capture.missesProcesses());

    // A tap by bundle id takes in new processes of its bundle ids itself,
    // not a new helper without one.
    HalTestSetOSVersion(26, 0, 0);
    ASSERT_TRUE(capture.restart());
    launch({"com.acme.app", "App", kHalActivationPolicyRegular});
    EXPECT_FALSE(capture.missesProcesses());
    // Descends from a process of the application but has no bundle id the tap could match, so it
    // takes a new tap to include it.
    launch({"", "worker", kHalTestNotAnApplication, true, third});
    EXPECT_TRUE(capture.missesProcesses());
}

TEST_F(ProcessTapCaptureTest, TapsByBundleIDOnlyFromVersion26)
{
    launch({"com.acme.later", "Later", kHalActivationPolicyRegular, false});
    qev::ChannelRingBuffer ring(2);
    ProcessTapCapture capture;
    // No audio process yet: nothing to tap before version 26.
    EXPECT_FALSE(capture.start("com.acme.later", 0, false, kFrames, kRate, into(ring)));
    expectNothingLeft(capture);

    HalTestSetOSVersion(26, 0, 0);
    // The same call that failed above succeeds now: the version is looked at when a capture
    // starts, not once for the program.
    ASSERT_TRUE(capture.start("com.acme.later", 0, false, kFrames, kRate, into(ring)));
    HalTestTapInfo tap = tapInfo(capture.tapID());
    // The listed pids are those the tap was given, the tapped pids those it takes in at the
    // moment. With no audio process yet, both are empty.
    EXPECT_TRUE(tap.listedPIDs.empty());
    // The helper ids are derived from the application's own id, since no such helper was launched.
    EXPECT_EQ(tap.bundleIDs, (std::vector<std::string>{"com.acme.later", "com.acme.later.helper",
                                                       "com.acme.later.helper.plugin",
                                                       "com.acme.later.helper.renderer"}));
    EXPECT_TRUE(tap.processRestore);
    EXPECT_TRUE(tap.tappedPIDs.empty());
    // The application starts playing (a new instance of it): the tap takes it up.
    const pid_t later = launch({"com.acme.later", "Later", kHalActivationPolicyRegular, false});
    play(later, speakers_, haltest::constantSignal(0.5f));
    EXPECT_EQ(tapInfo(capture.tapID()).tappedPIDs, (std::vector<pid_t>{later}));
    ASSERT_EQ(HalClockAdvance(framesToTicks(8192)), kHalNoError);
    EXPECT_EQ(drain(ring)[1].back(), 0.5f);
    capture.stop();

    // The browser also taps the shared web processes by bundle id; a pid
    // alone names its tap "pid", with the bundle ids of what it selected.
    const pid_t safari = launch({"com.apple.Safari", "Safari", kHalActivationPolicyRegular});
    const pid_t web = launch({"com.apple.WebKit.WebContent", "", kHalTestNotAnApplication});
    // Its parent does not exist, so only the bundle id, which begins with the browser's, can
    // select it.
    const pid_t extension = launch({"com.apple.Safari.Extension", "", kHalTestNotAnApplication, true, 4900001});
    ASSERT_TRUE(capture.start("com.apple.Safari", 0, false, kFrames, kRate, into(ring)));
    tap = tapInfo(capture.tapID());
    EXPECT_EQ(tap.bundleIDs,
              (std::vector<std::string>{"com.apple.Safari", "com.apple.Safari.Extension", "com.apple.Safari.helper",
                                        "com.apple.Safari.helper.plugin", "com.apple.Safari.helper.renderer",
                                        "com.apple.WebKit.GPU", "com.apple.WebKit.WebContent"}));
    // The web process is missing here but present among the tapped pids: the tap reaches it
    // through its bundle id alone.
    EXPECT_EQ(tap.listedPIDs, (std::vector<pid_t>{safari, extension}));
    EXPECT_EQ(tap.tappedPIDs, (std::vector<pid_t>{safari, web, extension}));

    // Its bundle id has nothing in common with its parent's, so it is selected by descent.
    const pid_t child = launch({"org.child", "", kHalTestNotAnApplication, true, web});
    // Called while the previous capture is still running, which it replaces; no stop() is needed
    // in between.
    ASSERT_TRUE(capture.start("", web, false, kFrames, kRate, into(ring)));
    tap = tapInfo(capture.tapID());
    EXPECT_EQ(tap.name, "Tandrel Tap (pid)");
    EXPECT_EQ(tap.listedPIDs, (std::vector<pid_t>{web, child}));
    EXPECT_EQ(tap.bundleIDs, (std::vector<std::string>{"com.apple.WebKit.WebContent", "org.child"}));
}

}  // namespace
