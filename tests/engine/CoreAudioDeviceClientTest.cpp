// The device IO client on the tests' simulated devices: start and its
// failures, rate and buffer-size changes, the per-cycle channel mapping
// (driven directly with hand-made buffer lists), and whole runs through the
// audio server in stepped time with the real-time-violation detector armed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ChannelRingBuffer.h"
#include "CoreAudioDeviceClient.h"
#include "CoreAudioSystem.h"
#include "DeviceTestSupport.h"
#include "hal/RtCheck.h"

namespace {

using qev::CoreAudioDeviceClient;
using qev::CoreAudioSystem;

// A callback that does nothing.
CoreAudioDeviceClient::Callback silent()
{
    // Leaves the output as the client handed it over; the tests that use it look at start and stop
    // state and device properties, not at samples.
    return [](const float* const*, std::uint32_t, float* const*, std::uint32_t, std::uint32_t) {};
}

double nominalRate(std::uint32_t device)
{
    return haltest::getF64(device, kHalPropNominalSampleRate);
}

// A failed statistics query reads as not running, so false alone does not show that the device
// exists.
bool ioRunning(std::uint32_t device)
{
    HalTestIOStats stats;
    return HalTestGetIOStats(device, &stats) == kHalNoError && stats.running;
}

// With the default selector the call is counted whatever property it addressed. Counts add up, so
// tests call HalTestCallCountsReset just before the part they measure.
std::uint64_t calls(std::uint32_t device, std::uint32_t call, HalSelector selector = kHalWildcard)
{
    return HalTestCallCount(device, call, selector);
}

class DeviceClientTest : public qevtest::DeviceServerTest {
protected:
    // Server time moves on only when a test steps it, so a test can call handleIO or IOProc itself
    // without server cycles running in between.
    void SetUp() override { startServer(false); }
};

// ---------------------------------------------------------------------------
// Start, stop

TEST_F(DeviceClientTest, StartFailuresLeaveTheClientIdleAndNoProcedureBehind)
{
    // Each row gives start one reason to fail; the last two get past the argument checks and fail
    // through an injected fault.
    struct Case {
        const char* what;
        const char* uid;  // null: device 0; "?": an id no device has
        bool emptyCallback;
        bool wantInput, wantOutput;
        std::uint32_t faultCall;  // 0: none
    } cases[] = {
        {"device 0", nullptr, false, true, true, 0},
        {"unknown device", "?", false, true, true, 0},
        {"empty callback", "test.interleaved", true, true, true, 0},
        {"input wanted from an output-only device", "test.stereo", false, true, false, 0},
        {"output wanted from an input-only device", "test.capture-2+6", false, false, true, 0},
        {"neither direction wanted", "test.interleaved", false, false, false, 0},
        {"procedure refused", "test.interleaved", false, true, true, kHalCallCreateIOProc},
        {"IO start refused", "test.interleaved", false, true, true, kHalCallStart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The uid is wrapped in std::string because comparing two const char pointers with ==
        // would compare addresses, not text.
        const std::uint32_t id = !c.uid ? 0 : std::string(c.uid) == "?" ? 0x7FFFFFF0u : device(c.uid);
        HalTestCallCountsReset();
        // Declared before the client, so it is destroyed after it: the fault is still in place
        // while the client cleans up.
        std::optional<qevtest::ScopedFault> fault;
        if (c.faultCall) {
            fault.emplace(id, c.faultCall, kHalWildcard, kHalIllegalOperationError);
        }
        CoreAudioDeviceClient client;
        EXPECT_FALSE(client.start(id, 256, 48000, c.wantInput, c.wantOutput,
                                  c.emptyCallback ? CoreAudioDeviceClient::Callback() : silent()));
        EXPECT_FALSE(client.running());
        EXPECT_EQ(client.deviceID(), 0u);
        // A refused create call is still counted although no procedure came of it, so it is taken
        // off: with "procedure refused", 1 - 1 = 0 creations match 0 destructions. With "IO start
        // refused" the procedure did exist and needs its own destroy call.
        EXPECT_EQ(calls(kHalWildcard, kHalCallCreateIOProc) - (c.faultCall == kHalCallCreateIOProc ? 1 : 0),
                  calls(kHalWildcard, kHalCallDestroyIOProc))
            << "every procedure created is destroyed again";
        // The two made-up ids have no device whose IO state could be asked for.
        if (id != 0 && id != 0x7FFFFFF0u) {
            EXPECT_FALSE(ioRunning(id));
        }
    }
}

TEST_F(DeviceClientTest, StartMovesRateOnlyBeyondOneHertzAndRecordsWhatTheDeviceRuns)
{
    struct Case {
        const char* what;
        const char* uid;
        double rate;
        std::uint32_t frames;
        double expectedRate;
        std::uint32_t expectedFrames;
        // Attempts count even when the device refuses: 96000 Hz on test.capture-2+6 expects one
        // attempt and an unchanged 44100, while a rate that is not settable expects none.
        std::uint64_t rateSets;  // attempts to set the nominal rate
        // A nonzero size is sent even if the device already runs it: test.fixed stays at 512 when
        // asked for 256, and asking it for 512 still expects one attempt. Only size 0 skips the
        // call.
        std::uint64_t sizeSets;
    } cases[] = {
        {"44.1 kHz device to 48 kHz", "test.capture-2+6", 48000, 256, 48000, 256, 1, 1},
        {"half a hertz off is left alone", "test.near-48k", 48000, 512, 48000.5, 512, 0, 1},
        {"exactly one hertz off is left alone", "test.near-48k", 48001.5, 512, 48000.5, 512, 0, 1},
        {"settable device to another rate", "test.near-48k", 44100, 512, 44100, 512, 1, 1},
        {"rate not settable", "test.fixed", 48000, 512, 44100, 512, 0, 1},
        {"rate the device does not offer", "test.capture-2+6", 96000, 512, 44100, 512, 1, 1},
        {"rate 0 leaves the rate alone", "test.capture-2+6", 0, 512, 44100, 512, 0, 1},
        {"size refused by the device", "test.fixed", 44100, 256, 44100, 512, 0, 1},
        {"size outside the device's range", "test.stereo", 48000, 8192, 48000, 512, 0, 1},
        {"size 0 leaves the size alone", "test.stereo", 48000, 0, 48000, 512, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rate and size changes stay on the device, so without a restart the first row would leave
        // test.capture-2+6 at 48000 and the later rows that expect 44100 would fail.
        startServer(false);  // fresh devices for every case
        // Looked up after the restart, since the id has to belong to the server now running.
        const std::uint32_t id = device(c.uid);
        HalTestCallCountsReset();
        CoreAudioDeviceClient client;
        // Both directions are wanted although some of these devices have only one; start succeeds
        // as long as one wanted direction exists.
        ASSERT_TRUE(client.start(id, c.frames, c.rate, true, true, silent()));
        EXPECT_TRUE(client.running());
        EXPECT_EQ(client.deviceID(), id);
        // The comparison is exact on purpose. 48001.5 asked of a device at 48000.5 differs by
        // exactly 1.0, which is not beyond the limit, so 48000.5 must remain.
        EXPECT_EQ(nominalRate(id), c.expectedRate);
        EXPECT_EQ(client.sampleRate(), c.expectedRate);
        EXPECT_EQ(haltest::getU32(id, kHalPropBufferFrameSize), c.expectedFrames);
        EXPECT_EQ(client.bufferFrameSize(), c.expectedFrames) << "the size read back, not the one asked for";
        EXPECT_EQ(calls(id, kHalCallSetPropertyData, kHalPropNominalSampleRate), c.rateSets);
        EXPECT_EQ(calls(id, kHalCallSetPropertyData, kHalPropBufferFrameSize), c.sizeSets);
        EXPECT_TRUE(ioRunning(id));
    }
}

TEST_F(DeviceClientTest, RecordsChannelCountsAndLatenciesWithSafetyOffsets)
{
    struct Case {
        const char* uid;
        bool wantInput, wantOutput;
        // A direction is enabled only if it is both wanted and present on the device, so
        // test.stereo with both wanted ends up with output alone.
        bool inputEnabled, outputEnabled;
        // These describe the device, not the enabled directions: test.interleaved reports 2 and 2
        // channels and both latencies whichever side was wanted. Channel counts stop at 32, as
        // test.wide-40 shows.
        std::uint32_t inputChannels, outputChannels, inputLatency, outputLatency;
    } cases[] = {
        // 24 device + 12 first stream + 16 safety offset.
        {"test.capture-2+6", true, true, true, false, 8, 0, 52, 0},
        {"test.stereo", true, true, false, true, 0, 2, 0, 40},
        {"test.interleaved", true, false, true, false, 2, 2, 14, 20},
        {"test.interleaved", false, true, false, true, 2, 2, 14, 20},
        {"test.wide-40", true, true, true, true, 32, 32, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        CoreAudioDeviceClient client;
        // Size 0 and rate 0 leave the device's own settings alone, so the latencies are read on an
        // unchanged device.
        ASSERT_TRUE(client.start(device(c.uid), 0, 0, c.wantInput, c.wantOutput, silent()));
        EXPECT_EQ(client.inputEnabled(), c.inputEnabled);
        EXPECT_EQ(client.outputEnabled(), c.outputEnabled);
        EXPECT_EQ(client.inputChannels(), c.inputChannels);
        EXPECT_EQ(client.outputChannels(), c.outputChannels);
        EXPECT_EQ(client.inputLatencyFrames(), c.inputLatency);
        EXPECT_EQ(client.outputLatencyFrames(), c.outputLatency);
    }
}

TEST_F(DeviceClientTest, StopRestartAndDestruction)
{
    // The ids are fetched before the counters are reset, so any calls made by the lookup cannot
    // disturb the zero expected from stopping an idle client.
    const std::uint32_t stereo = device("test.stereo"), duplex = device("test.interleaved");
    CoreAudioDeviceClient idle;
    HalTestCallCountsReset();
    idle.stop();
    EXPECT_EQ(calls(kHalWildcard, kHalWildcard), 0u) << "stop on an idle client does nothing";
    // These are the values a client reports before its first start.
    EXPECT_EQ(idle.bufferFrameSize(), 128u);
    EXPECT_EQ(idle.sampleRate(), 48000.0);

    {
        // The inner block ends the client's life while it is still running, which is what the
        // destructor check after the block needs.
        CoreAudioDeviceClient client;
        ASSERT_TRUE(client.start(stereo, 0, 0, false, true, silent()));
        EXPECT_TRUE(ioRunning(stereo));
        // A second start moves the client: the first device's procedure goes.
        ASSERT_TRUE(client.start(duplex, 0, 0, true, true, silent()));
        EXPECT_FALSE(ioRunning(stereo));
        // Exactly one destroy call: the move to the second device must remove the old procedure,
        // and remove it once.
        EXPECT_EQ(calls(stereo, kHalCallDestroyIOProc), 1u);
        EXPECT_TRUE(ioRunning(duplex));
        // A start that fails leaves the client idle.
        EXPECT_FALSE(client.start(stereo, 0, 0, true, false, silent()));
        // The old device is given up even though the new start fails; the client does not fall
        // back to what it ran before.
        EXPECT_FALSE(ioRunning(duplex));
        EXPECT_EQ(client.deviceID(), 0u);
        // After a failed start the same object must be usable again without a call to stop.
        ASSERT_TRUE(client.start(duplex, 0, 0, true, true, silent()));
        client.stop();
        EXPECT_FALSE(client.running());
        EXPECT_EQ(client.deviceID(), 0u);
        EXPECT_FALSE(ioRunning(duplex));
        // Left running on purpose, so that only the destructor can stop it.
        ASSERT_TRUE(client.start(duplex, 0, 0, true, true, silent()));
    }
    EXPECT_FALSE(ioRunning(duplex)) << "the destructor stops the client";
    // The duplex device was started three times, ended in turn by a failed start, by stop and by
    // the destructor; each way out must pair its creation with a destruction.
    EXPECT_EQ(calls(duplex, kHalCallCreateIOProc), calls(duplex, kHalCallDestroyIOProc));
}

// ---------------------------------------------------------------------------
// One cycle, driven directly

// Sample of buffer channel `g` (numbered across all buffers of the list,
// usable or not) at frame `k`: never 0, unique per channel and frame.
float inputValue(std::uint32_t g, std::uint32_t k)
{
    // Unique while k stays below 10000: channel 0 ends at 10000 for k = 9999 and channel 1 begins
    // at 10001. The values used here are small enough for a float to hold exactly, so tests may
    // compare with ==.
    return float(g * 10000 + k + 1);
}

// What the recording callback writes to output channel c at frame k of the
// whole cycle.
float outputValue(std::uint32_t c, std::uint32_t k)
{
    // Negative, so that output can be confused neither with input values nor with silence or
    // kGarbage, which are zero or positive.
    return -float(c * 10000 + k + 1);
}

// Prefilled into output buffers; a sample that still has this value was never written by the
// client.
constexpr float kGarbage = 12345.0f;

struct Buf {
    std::uint32_t channels = 0;
    std::uint32_t frames = 0;
    // Only the pointer handed over is null; channel count and byte size still describe a filled
    // buffer.
    bool nullData = false;
};

// A buffer list with its own storage.
class BufferList {
public:
    // The list is kept in 64-bit words so that its header and pointers are suitably aligned.
    // Dividing the byte size by 8 and adding 1 gives enough words even when the size is not a
    // multiple of 8.
    BufferList(const std::vector<Buf>& layout, bool isInput)
        : words_(HalBufferListSize(std::uint32_t(layout.size())) / 8 + 1), data_(layout.size())
    {
        list()->count = std::uint32_t(layout.size());
        std::uint32_t g = 0;
        for (std::size_t b = 0; b < layout.size(); ++b) {
            const Buf& spec = layout[b];
            HalBuffer& buffer = list()->buffers[b];
            buffer.channels = spec.channels;
            // Four bytes per float sample, over all channels of the buffer.
            buffer.byteSize = spec.channels * spec.frames * 4;
            data_[b].assign(std::size_t(spec.channels) * spec.frames, kGarbage);
            // For an output list the condition is false at once, which leaves the garbage in
            // place.
            for (std::uint32_t k = 0; isInput && k < spec.frames; ++k) {
                for (std::uint32_t j = 0; j < spec.channels; ++j) {
                    // Samples are interleaved: frame k of a buffer with n channels starts at index
                    // k * n.
                    data_[b][std::size_t(k) * spec.channels + j] = inputValue(g + j, k);
                }
            }
            buffer.data = spec.nullData ? nullptr : data_[b].data();
            // Advances past buffers without data too, so that g here matches the numbering used
            // when the test checks the result.
            g += spec.channels;
        }
    }
    HalBufferList* list() { return reinterpret_cast<HalBufferList*>(words_.data()); }
    const std::vector<float>& data(std::size_t b) const { return data_[b]; }

private:
    // The list in these words points into data_, so both must live together and the object is used
    // in place, not copied.
    std::vector<std::uint64_t> words_;
    std::vector<std::vector<float>> data_;
};

// Records every call and writes outputValue into the output.
struct Recorder {
    std::vector<std::uint32_t> frames;
    std::vector<std::uint32_t> inputCounts, outputCounts;
    // One vector per channel, 32 being the most the client hands over; the callback indexes it
    // without a check.
    std::vector<std::vector<float>> input = std::vector<std::vector<float>>(32);
    // Starts true and, once a nonzero sample is seen, stays false for the rest of the recording.
    bool outputArrivedZeroed = true;
    // Frames received so far over all slices of a cycle. It makes output values run on across
    // slices: frame 0 of the second 4096-frame slice writes outputValue(c, 4096).
    std::uint32_t handed = 0;

    CoreAudioDeviceClient::Callback callback()
    {
        // The lambda keeps a pointer to this recorder, so the recorder must outlive the client;
        // tests declare it first.
        return [this](const float* const* in, std::uint32_t inCount, float* const* out, std::uint32_t outCount,
                      std::uint32_t n) {
            frames.push_back(n);
            inputCounts.push_back(inCount);
            outputCounts.push_back(outCount);
            for (std::uint32_t c = 0; c < inCount; ++c) {
                // Slices are appended end to end, so each channel reads as one whole cycle
                // afterwards.
                input[c].insert(input[c].end(), in[c], in[c] + n);
            }
            for (std::uint32_t c = 0; c < outCount; ++c) {
                for (std::uint32_t k = 0; k < n; ++k) {
                    // Has to look at the sample before the next line overwrites it.
                    outputArrivedZeroed = outputArrivedZeroed && out[c][k] == 0.0f;
                    out[c][k] = outputValue(c, handed + k);
                }
            }
            // Advanced only after all channels are written, because each of them starts from the
            // same position.
            handed += n;
        };
    }
};

// The frames of the device's timeline that passed without cycles before a
// cycle (the server ran only the latest cycle due), as the callback reads
// them: none between consecutive cycles, nor on a timeline begun afresh.
TEST_F(DeviceClientTest, TheCallbackSeesTheFramesTheServerSkippedBeforeItsCycle)
{
    CoreAudioDeviceClient client;
    std::vector<std::uint32_t> seen;
    ASSERT_TRUE(client.start(device("test.stereo"), 0, 0, false, true,
                             [&](const float* const*, std::uint32_t, float* const*, std::uint32_t, std::uint32_t) {
                                 // Read inside the callback, where the value belongs to the cycle
                                 // being processed.
                                 seen.push_back(client.skippedFrames());
                             }));
    BufferList out({{2, 64}}, false);
    // Each cycle has 64 frames, so after 1128 the next one is due at 1192; arriving at 2152 means
    // 2152 - 1192 = 960 skipped frames. The step back to 0 begins a new timeline and must count as
    // 0, not as a negative or huge gap.
    for (const double at : {1000.0, 1064.0, 1128.0, 2152.0, 2216.0, 0.0, 64.0}) {
        HalTimeStamp now{};
        now.sampleTime = at;
        now.flags = kHalTimeStampSampleTimeValid;
        // Called as the server would call it, with the client passed as the last argument.
        CoreAudioDeviceClient::IOProc(client.deviceID(), &now, nullptr, nullptr, out.list(), nullptr, &client);
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 0, 0, 960, 0, 0, 0}));
}

TEST_F(DeviceClientTest, OneCycleMapsBuffersToPlanarChannelsAndBack)
{
    struct Case {
        const char* what;
        const char* uid;
        bool wantInput, wantOutput;
        std::vector<Buf> input;  // empty: no input list
        std::vector<Buf> output;  // empty: no output list
        // Frame count of each expected callback, in order; an empty list means the callback must
        // not run at all.
        std::vector<std::uint32_t> callbackFrames;
    } cases[] = {
        {"one interleaved stereo buffer", "test.interleaved", true, false, {{2, 256}}, {}, {256}},
        {"two mono buffers", "test.mono-pair", true, false, {{1, 256}, {1, 256}}, {}, {256}},
        {"40 channels in two buffers give 32", "test.wide-40", true, false, {{16, 128}, {24, 128}}, {}, {128}},
        {"40 channels in one buffer give 32", "test.wide-40", true, false, {{40, 128}}, {}, {128}},
        {"buffers without data or channels are skipped", "test.interleaved", true, false,
         {{2, 64, true}, {0, 64}, {2, 64}}, {}, {64}},
        {"a short buffer is followed by silence", "test.mono-pair", true, false, {{1, 256}, {1, 100}}, {}, {256}},
        {"too few buffers: the rest is silence", "test.wide-40", true, false, {{8, 32}}, {}, {32}},
        {"an empty input ends the cycle", "test.interleaved", true, false, {{2, 0}}, {}, {}},
        {"no input list ends an input-only cycle", "test.interleaved", true, false, {}, {}, {}},
        {"output only: frames from the first output buffer", "test.stereo", false, true, {}, {{2, 300}}, {300}},
        {"output only: first output buffer without channels", "test.mono-pair", false, true, {},
         {{0, 300}, {1, 300}}, {}},
        {"input gives the frame count of a duplex cycle", "test.interleaved", true, true, {{2, 200}}, {{2, 200}},
         {200}},
        {"four-channel output buffer for two channels", "test.interleaved", false, true, {}, {{4, 128}}, {128}},
        {"two mono output buffers", "test.mono-pair", false, true, {}, {{1, 64}, {1, 64}}, {64}},
        {"36 output channels of which 32 are the device's", "test.wide-40", false, true, {}, {{36, 64}}, {64}},
        {"8192 frames run as two slices of 4096", "test.big-cycle", true, true, {{2, 8192}}, {{2, 8192}},
         {4096, 4096}},
        {"10000 frames run as 4096, 4096, 1808", "test.big-cycle", true, true, {{2, 10000}}, {{2, 10000}},
         {4096, 4096, 1808}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder recorder;
        CoreAudioDeviceClient client;
        // Stepped time: no cycle of the server runs while the test drives one.
        ASSERT_TRUE(client.start(device(c.uid), 0, 0, c.wantInput, c.wantOutput, recorder.callback()));
        BufferList in(c.input, true), out(c.output, false);
        client.handleIO(c.input.empty() ? nullptr : in.list(), c.output.empty() ? nullptr : out.list());

        EXPECT_EQ(recorder.frames, c.callbackFrames);
        // Zero when the callback did not run; the checks below use that to tell an abandoned cycle
        // from a processed one.
        const std::uint32_t total = std::uint32_t(recorder.handed);
        for (std::size_t call = 0; call < recorder.frames.size(); ++call) {
            EXPECT_EQ(recorder.inputCounts[call], client.inputEnabled() ? client.inputChannels() : 0u);
            EXPECT_EQ(recorder.outputCounts[call], client.outputEnabled() ? client.outputChannels() : 0u);
        }
        EXPECT_TRUE(recorder.outputArrivedZeroed);

        // Input: the usable buffers' channels in order, at most 32; frames a
        // buffer does not have, and channels no buffer has, are silence.
        std::uint32_t scratch = 0, g = 0;
        for (const Buf& b : c.input) {
            for (std::uint32_t j = 0; j < b.channels; ++j, ++g) {
                // Skipping moves g on but not scratch. With {2, 64, null}, {0, 64}, {2, 64} the
                // last buffer has g = 2 and 3 yet must arrive as channels 0 and 1, starting with
                // the values 20001 and 30001.
                if (b.nullData || scratch >= 32 || total == 0) {
                    continue;
                }
                const std::vector<float>& got = recorder.input[scratch++];
                ASSERT_EQ(got.size(), total);
                for (std::uint32_t k = 0; k < total; ++k) {
                    // For the {1, 100} buffer in a 256-frame cycle, frames 100 to 255 must be
                    // zero.
                    ASSERT_EQ(got[k], k < b.frames ? inputValue(g, k) : 0.0f) << "channel " << scratch - 1;
                }
            }
        }
        // Testing total first keeps inputCounts[0] from being read when no callback was recorded.
        // With one 8-channel buffer on test.wide-40 this covers channels 8 to 31.
        for (std::uint32_t ch = scratch; total && ch < recorder.inputCounts[0]; ++ch) {
            EXPECT_EQ(recorder.input[ch], std::vector<float>(total, 0.0f)) << "channel " << ch;
        }

        // Output: scratch channels in order across the usable buffers; buffer
        // channels beyond the device's get zeros, every frame is written.
        std::uint32_t cursor = 0;
        for (std::size_t b = 0; b < c.output.size(); ++b) {
            const Buf& spec = c.output[b];
            if (spec.nullData || spec.channels == 0) {
                continue;
            }
            for (std::uint32_t k = 0; k < spec.frames; ++k) {
                for (std::uint32_t j = 0; j < spec.channels; ++j) {
                    const std::uint32_t ch = cursor + j;
                    // Without a callback the output must keep its garbage, that is, stay
                    // untouched. Otherwise, in the 36-channel buffer, channels 0 to 31 carry
                    // callback data and 32 to 35 carry zeros. As k counts over the whole buffer,
                    // this also checks that later slices land behind earlier ones.
                    const float expected = total == 0                     ? kGarbage
                                           : ch < client.outputChannels() ? outputValue(ch, k)
                                                                          : 0.0f;
                    ASSERT_EQ(out.data(b)[std::size_t(k) * spec.channels + j], expected)
                        << "buffer " << b << " channel " << j << " frame " << k;
                }
            }
            cursor += spec.channels;
        }
    }
}

// ---------------------------------------------------------------------------
// Whole runs through the audio server

// The ring's first `frames` frames, read without resampling: with exactly
// `frames` + 2 frames available the reader's ratio is 1.
std::vector<std::vector<float>> drainExactly(qev::ChannelRingBuffer& ring)
{
    // Needs at least 2 available frames, or the unsigned subtraction wraps; the caller first
    // asserts that nine cycles arrived.
    const std::uint32_t frames = ring.availableFrames() - 2;
    std::vector<std::vector<float>> channels(ring.channelCount(), std::vector<float>(frames));
    std::vector<float*> pointers;
    for (auto& channel : channels) {
        pointers.push_back(channel.data());
    }
    ring.readPlanar(pointers.data(), ring.channelCount(), frames, 2, false);
    // At any other ratio the samples would be interpolated and the caller's exact comparison would
    // mean nothing.
    EXPECT_EQ(ring.lastRatio(), 1.0);
    return channels;
}

TEST_F(DeviceClientTest, InputDevicesDeliverPlanarChannelsIntoARing)
{
    struct Case {
        const char* uid;
        double rate;
        std::uint32_t deviceChannels;
        std::uint32_t safetyOffset;
        // Given per channel because streams of one device can differ: on test.capture-2+6 the
        // first two channels have 36 frames and the other six 44.
        std::vector<std::uint32_t> channelLatency;  // device + stream latency per channel
    } cases[] = {
        // 44.1 kHz, streams of 2 and 6 channels: switched to 48 kHz, 8 planar channels.
        {"test.capture-2+6", 48000, 8, 16, {36, 36, 44, 44, 44, 44, 44, 44}},
        {"test.interleaved", 48000, 2, 4, {10, 10}},
        {"test.mono-pair", 48000, 2, 0, {0, 0}},
        {"test.wide-40", 48000, 40, 0, std::vector<std::uint32_t>(40, 0)},
    };
    // With the detector off, a violation count of zero would prove nothing.
    ASSERT_TRUE(HalRtCheckIsArmed());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        startServer(false);
        const std::uint32_t id = device(c.uid);
        const std::uint32_t kept = std::min(c.deviceChannels, 32u);
        // Declared before the client, as is the cycle counter below, so both outlive the callback
        // that refers to them.
        qev::ChannelRingBuffer ring(kept);
        CoreAudioDeviceClient client;
        std::uint64_t cycles = 0;
        ASSERT_TRUE(client.start(id, 512, c.rate, true, false,
                                 [&](const float* const* in, std::uint32_t inCount, float* const*, std::uint32_t,
                                     std::uint32_t frames) {
                                     ring.writePlanar(in, frames, inCount);
                                     ++cycles;
                                 }));
        EXPECT_EQ(nominalRate(id), c.rate);
        EXPECT_EQ(client.sampleRate(), c.rate);
        EXPECT_EQ(client.inputChannels(), kept);

        // Reset after start, so that allocations made while setting up are not counted against the
        // IO procedure.
        HalRtCheckReset();
        run(100);
        // Stopped before the counters and the ring are read, so no further cycle can change them.
        client.stop();
        EXPECT_EQ(HalRtCheckViolationCount(), 0u) << "the IO procedure allocated or locked";
        ASSERT_GE(cycles, 9u);
        // Every frame delivered must still be in the ring, none dropped or overwritten, or ring
        // frame k would no longer match the sample time worked out below.
        ASSERT_EQ(ring.availableFrames(), cycles * 512);

        // Ring frame k holds input sample time k - safety offset (the first
        // cycle's input starts there); channel c hears its signal Lin(c)
        // frames late. The device plays a ramp over all its channels.
        const auto got = drainExactly(ring);
        HalSignal ramp;
        ramp.kind = kHalSignalRamp;
        for (std::uint32_t ch = 0; ch < kept; ++ch) {
            // For channel 2 of test.capture-2+6 this is -16 - 44 = -60, for channel 0 it is -16 -
            // 36 = -52.
            const std::int64_t first = -std::int64_t(c.safetyOffset) - std::int64_t(c.channelLatency[ch]);
            // Rendered with the device's full channel count, 40 on test.wide-40, because the ramp
            // runs over all channels; the comparison then picks channel ch with that same stride.
            std::vector<float> expected(got[ch].size() * c.deviceChannels);
            ASSERT_EQ(HalSignalRender(ramp, c.rate, first, std::uint32_t(got[ch].size()), c.deviceChannels,
                                      expected.data()),
                      kHalNoError);
            for (std::size_t k = 0; k < got[ch].size(); ++k) {
                ASSERT_EQ(got[ch][k], expected[k * c.deviceChannels + ch]) << "channel " << ch << " frame " << k;
            }
        }
    }
}

TEST_F(DeviceClientTest, LargeCyclesAreProcessedWhole)
{
    // 8192-frame cycles, input copied to output: every frame the device
    // plays is the input of the frame 2F + safety offsets earlier.
    const std::uint32_t id = device("test.big-cycle");
    std::uint32_t largest = 0, slices = 0;
    CoreAudioDeviceClient client;
    ASSERT_TRUE(client.start(id, 8192, 48000, true, true,
                             [&](const float* const* in, std::uint32_t inCount, float* const* out,
                                 std::uint32_t outCount, std::uint32_t frames) {
                                 largest = std::max(largest, frames);
                                 ++slices;
                                 // Copies only the channels both sides have, so neither pointer
                                 // array is read past its end.
                                 for (std::uint32_t c = 0; c < std::min(inCount, outCount); ++c) {
                                     std::memcpy(out[c], in[c], frames * sizeof(float));
                                 }
                             }));
    ASSERT_EQ(client.bufferFrameSize(), 8192u);
    ASSERT_EQ(HalTestCaptureStart(id, 48000 * 2), kHalNoError);
    HalRtCheckReset();
    run(1000);
    client.stop();
    EXPECT_EQ(HalRtCheckViolationCount(), 0u);
    // The callback must not get the 8192 frames in one piece; each cycle is cut into slices of
    // 4096.
    EXPECT_EQ(largest, 4096u);
    HalTestIOStats stats;
    ASSERT_EQ(HalTestGetIOStats(id, &stats), kHalNoError);
    // 8192 / 4096 = 2 callbacks per cycle; fewer would mean that part of a cycle was dropped.
    EXPECT_EQ(slices, 2 * stats.cycles);

    HalTestRecording played;
    ASSERT_EQ(HalTestCaptureRead(id, &played), kHalNoError);
    ASSERT_EQ(played.channels, 2u);
    ASSERT_GE(played.frames(), 4u * 8192);
    HalSignal ramp;
    ramp.kind = kHalSignalRamp;
    // Two buffers of 8192 plus the input and output safety offsets of 8 each: 16400 frames from
    // input to output.
    const std::int64_t delay = 2 * 8192 + 8 + 8;
    std::uint64_t nonZero = 0;
    for (const HalTestBlock& block : played.blocks) {
        std::vector<float> expected(std::size_t(block.frames) * 2);
        // Each block is compared by its own sample time, so the check does not depend on when the
        // capture began.
        ASSERT_EQ(HalSignalRender(ramp, 48000, std::int64_t(block.sampleTime) - delay, block.frames, 2,
                                  expected.data()),
                  kHalNoError);
        for (std::uint32_t k = 0; k < block.frames; ++k) {
            for (std::uint32_t ch = 0; ch < 2; ++ch) {
                const float got = played.samples[(block.firstFrame + k) * 2 + ch];
                ASSERT_EQ(got, expected[std::size_t(k) * 2 + ch]) << "sample time " << block.sampleTime + k;
                // The comparison adds 1 for each sample that is not silent.
                nonZero += got != 0.0f;
            }
        }
    }
    // Silence matches an expected stretch of silence, so the loop alone could pass without any
    // signal. More than 16384 nonzero samples, one stereo cycle's worth, rules that out.
    EXPECT_GT(nonZero, 2u * 8192) << "the ramp came through";
}

}  // namespace
