// Simulated hardware from a device file: what a file describes reaches the
// devices' properties, bad files are refused with a reason, and signals
// (WAV files included) render as documented.
#include <cmath>
#include <cstring>
#include <limits>

#include "ServerTestSupport.h"

using namespace haltest;

namespace {

// Reads the server's message for its latest failure into a fixed buffer. The tests print it when a
// start fails unexpectedly and search it for the expected reason when a start should fail.
std::string lastError() {
  char text[512];
  HalServerCopyLastError(text, sizeof text);
  return text;
}

// The two devices are opposites: sim.multi sets nearly everything and sim.fixed leaves most of it
// out. A stream may be a bare channel count, like the 2 here, or an object with its own latency
// and terminal. The rates are listed high to low on purpose, so that reading them back in
// ascending order shows they were sorted.
const char* kFile = R"({
  "defaultInput": "sim.multi",
  "defaultOutput": "sim.multi",
  "devices": [
    {"uid": "sim.multi", "name": "Multi", "manufacturer": "Acme", "transport": "usb",
     "sampleRate": 44100, "sampleRates": [48000, 44100], "bufferFrameSize": 256,
     "bufferFrameSizeRange": [64, 1024], "clockErrorPpm": -20,
     "input": {"streams": [2, {"channels": 6, "latency": 12, "terminal": "line"}],
               "latency": 30, "safetyOffset": 7},
     "output": {"streams": [{"channels": 2, "latency": 3}], "latency": 9, "safetyOffset": 5}},
    {"uid": "sim.fixed", "name": "Fixed", "hidden": true, "transport": "thun",
     "sampleRate": 96000, "bufferFrameSizeSettable": false, "canBeDefault": false,
     "output": {"streams": [1]}}
  ]
})";

TEST(DeviceFile, DescribedDevicesReachTheirProperties) {
  TempFolder folder;
  Server server(kHalClockStepped, folder.write("devices.json", kFile));
  ASSERT_EQ(server.status, kHalNoError) << lastError();
  const HalObjectID multi = deviceByUID("sim.multi"), fixed = deviceByUID("sim.fixed");
  ASSERT_NE(multi, 0u);
  ASSERT_NE(fixed, 0u);
  // The list follows the order of the file, and a hidden device is still in it.
  EXPECT_EQ(getIDs(kHalSystemObject, kHalPropDeviceList), (std::vector<HalObjectID>{multi, fixed}));
  EXPECT_EQ(getString(multi, kHalPropManufacturer), "Acme");
  // The file gives no model UID, so the device's own UID is expected in its place.
  EXPECT_EQ(getString(multi, kHalPropModelUID), "sim.multi");
  EXPECT_EQ(getU32(multi, kHalPropTransportType), uint32_t(kHalTransportUSB));
  // The file writes this transport as the four-character code "thun", while sim.multi uses the
  // word "usb"; both spellings have to reach the matching constant.
  EXPECT_EQ(getU32(fixed, kHalPropTransportType), uint32_t(kHalTransportThunderbolt));
  EXPECT_EQ(getU32(fixed, kHalPropIsHidden), 1u);
  // Two input buffers of 2 and 6 channels.
  EXPECT_EQ(streamChannels(multi, kHalScopeInput), (std::vector<uint32_t>{2, 6}));
  EXPECT_EQ(streamChannels(multi, kHalScopeOutput), (std::vector<uint32_t>{2}));
  const auto inStreams = getIDs(multi, kHalPropStreams, kHalScopeInput);
  ASSERT_EQ(inStreams.size(), 2u);
  // Starting channels count from 1 across the streams of one direction: the first stream takes
  // channels 1 and 2, so the second starts at 3.
  EXPECT_EQ(getU32(inStreams[1], kHalPropStreamStartingChannel), 3u);
  EXPECT_EQ(getU32(inStreams[1], kHalPropLatency), 12u);
  EXPECT_EQ(getU32(inStreams[1], kHalPropStreamTerminalType), uint32_t(kHalTerminalLine));
  // The first stream names no terminal, and an input stream then reports a microphone.
  EXPECT_EQ(getU32(inStreams[0], kHalPropStreamTerminalType), uint32_t(kHalTerminalMicrophone));
  // Device latency is reported apart from stream latency: 30 here, with the second stream's 12 not
  // added in.
  EXPECT_EQ(getU32(multi, kHalPropLatency, kHalScopeInput), 30u);
  EXPECT_EQ(getU32(multi, kHalPropSafetyOffset, kHalScopeInput), 7u);
  EXPECT_EQ(getU32(multi, kHalPropLatency, kHalScopeOutput), 9u);
  EXPECT_EQ(getU32(multi, kHalPropSafetyOffset, kHalScopeOutput), 5u);
  EXPECT_EQ(getF64(multi, kHalPropNominalSampleRate), 44100.0);
  EXPECT_EQ(getU32(multi, kHalPropBufferFrameSize), 256u);
  EXPECT_EQ(getU32(kHalSystemObject, kHalSystemPropDefaultInputDevice), multi);
  EXPECT_EQ(getU32(kHalSystemObject, kHalSystemPropDefaultOutputDevice), multi);

  // Rates in ascending order; the size range as declared.
  HalValueRange rates[2] = {};
  HalPropertyAddress a = addr(kHalPropAvailableNominalSampleRates);
  // Room for exactly two ranges, one for each declared rate; the call takes the size by pointer.
  uint32_t size = sizeof rates;
  ASSERT_EQ(HalObjectGetPropertyData(multi, &a, 0, nullptr, &size, rates), kHalNoError);
  EXPECT_EQ(rates[0].minimum, 44100.0);
  EXPECT_EQ(rates[1].minimum, 48000.0);
  // 32 lies below the declared minimum of 64 and is refused, while 1024 equals the maximum and is
  // accepted, so the upper bound is inclusive.
  EXPECT_EQ(setU32(multi, kHalPropBufferFrameSize, 32), kHalIllegalOperationError);
  EXPECT_EQ(setU32(multi, kHalPropBufferFrameSize, 1024), kHalNoError);

  // A device that refuses size and rate changes.
  bool settable = true;
  a = addr(kHalPropBufferFrameSize);
  ASSERT_EQ(HalObjectIsPropertySettable(fixed, &a, &settable), kHalNoError);
  EXPECT_FALSE(settable);
  // A fixed size gives a different error from a size out of range, so a caller can tell "never
  // changeable" from "not this value".
  EXPECT_EQ(setU32(fixed, kHalPropBufferFrameSize, 512), kHalUnsupportedOperationError);
  // 96000 is the rate the device already runs at; setting it is refused all the same.
  EXPECT_EQ(setF64(fixed, kHalPropNominalSampleRate, 96000), kHalUnsupportedOperationError);
  EXPECT_EQ(getU32(fixed, kHalPropDeviceCanBeDefault), 0u);
  EXPECT_EQ(setU32(kHalSystemObject, kHalSystemPropDefaultOutputDevice, fixed), kHalIllegalOperationError);
}

TEST(DeviceFile, InvalidFilesAreRefusedWithTheReason) {
  struct Row {
    const char* text;
    const char* reason;
  };
  // Each reason is matched as a substring of the error text, so a row pins only the part that
  // matters, such as the path to the offending key. Rewording a message in the reader can
  // therefore break a row here.
  const Row rows[] = {
      {"{", "not valid JSON"},
      {R"({"devices": 3})", "\"devices\" list"},
      {R"({"devices": [{"uid": "a", "name": "A", "output": {"streams": [2]}, "chanels": 2}]})", "unknown key \"chanels\""},
      {R"({"devices": [{"name": "A", "output": {"streams": [2]}}]})", "devices[0].uid: is required"},
      {R"({"devices": [{"uid": "a", "name": "A"}]})", "needs an \"input\" or an \"output\""},
      {R"({"devices": [{"uid": "a", "name": "A", "output": {"streams": [0]}}]})", "streams[0]: must be between 1 and 64"},
      {R"({"devices": [{"uid": "a", "name": "A", "output": {"streams": [2]}},
                       {"uid": "a", "name": "B", "output": {"streams": [2]}}]})", "used twice"},
      {R"({"devices": [{"uid": "a", "name": "A", "output": {"streams": [2]}, "sampleRate": 44100,
                        "sampleRates": [48000]}]})", "sampleRate: must be one of sampleRates"},
      {R"({"devices": [{"uid": "a", "name": "A", "output": {"streams": [2]}, "bufferFrameSize": 16}]})",
       "bufferFrameSize: is outside"},
      {R"({"devices": [{"uid": "a", "name": "A", "output": {"streams": [2]}, "hidden": "yes"}]})",
       "hidden: must be true or false"},
      {R"({"devices": [{"uid": "a", "name": "A", "output": {"streams": [2]}, "transport": "serial"}]})",
       "four-character code"},
      {R"({"defaultInput": "a", "devices": [{"uid": "a", "name": "A", "output": {"streams": [2]}}]})",
       "no streams in that direction"},
      {R"({"devices": [{"uid": "a", "name": "A", "input": {"streams": [1], "signal": {"type": "square"}}}]})",
       "signal.type"},
      {R"({"devices": [{"uid": "a", "name": "A", "input": {"streams": [1],
                        "signal": {"type": "wav", "path": "missing.wav"}}}]})", "cannot open WAV file"},
      // Impulse positions and periods that frame arithmetic cannot hold.
      {R"({"devices": [{"uid": "a", "name": "A", "input": {"streams": [1],
                        "signal": {"type": "impulse", "position": -9223372036854775807, "period": 1}}}]})",
       "signal.position: must be a whole number within"},
      {R"({"devices": [{"uid": "a", "name": "A", "input": {"streams": [1],
                        "signal": {"type": "impulse", "position": 9007199254740993}}}]})",
       "signal.position: must be a whole number within"},
      {R"({"devices": [{"uid": "a", "name": "A", "input": {"streams": [1],
                        "signals": [{"type": "impulse", "period": 9223372036854775807}]}}]})",
       "signals[0].period: must be a whole number from 0 to"},
      {R"({"devices": [{"uid": "a", "name": "A", "input": {"streams": [1],
                        "signal": {"type": "impulse", "period": 18446744073709551615}}}]})",
       "signal.period: must be a whole number from 0 to"},
      // Numbers beyond a double: the reader's range error, not only its
      // syntax errors, is a refused file.
      {R"({"devices":[{"uid":"a","name":"a","output":{"streams":[1e888]}}]})", "number overflow parsing '1e888'"},
      {"1e888", "number overflow parsing '1e888'"},
  };
  // Declared before the servers so that it is destroyed after them, and the files stay in place
  // while a server exists.
  TempFolder folder;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Each row overwrites the same bad.json, and its Server goes out of scope before the next row
    // starts one.
    Server server(kHalClockStepped, folder.write("bad.json", r.text));
    EXPECT_EQ(server.status, kHalUnspecifiedError);
    EXPECT_FALSE(HalServerIsRunning());
    EXPECT_NE(lastError().find(r.reason), std::string::npos) << lastError();
  }
  // Nothing was written under this name, so the failure comes from opening the file and not from
  // its content.
  Server missing(kHalClockStepped, folder.path + "/nothing.json");
  EXPECT_EQ(missing.status, kHalUnspecifiedError);
  EXPECT_NE(lastError().find("cannot open device file"), std::string::npos);
}

// A RIFF/WAVE file with the given format and raw sample bytes.
std::string wavFile(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                    uint32_t declaredDataSize = 0) {
  // Both helpers put the low byte first whatever the host's byte order, as WAV requires: 48000 is
  // 0xBB80 and becomes 80 BB 00 00.
  auto le16 = [](uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  auto le32 = [](uint32_t v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)}; };
  // These fields add up to the 16 bytes declared for the fmt chunk. For 48000 Hz, 2 channels and
  // 16 bits, the byte rate is 192000 and the frame size is 4.
  std::string fmt = le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                    le16(static_cast<uint16_t>(channels * bits / 8)) + le16(bits);
  // A declaredDataSize of 0 means the true size; any other value goes into the data header as it
  // is, which lets a test describe a truncated file.
  std::string body = "WAVE" + std::string("fmt ") + le32(16) + fmt + "data" +
                     le32(declaredDataSize ? declaredDataSize : static_cast<uint32_t>(data.size())) + data;
  // The RIFF size leaves out its own 8-byte header and counts the bytes really present, even when
  // the data chunk claims more. Eight bytes of samples give 36 + 8 = 44.
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

TEST(DeviceFile, SignalsRenderAsDocumented) {
  TempFolder folder;
  // 16-bit stereo: frames (16384, -16384), (32767, 0).
  std::string pcm;
  for (int16_t v : {int16_t(16384), int16_t(-16384), int16_t(32767), int16_t(0)})
    pcm += std::string{char(v & 0xFF), char((v >> 8) & 0xFF)};
  HalSignal wav;
  wav.kind = kHalSignalWav;
  wav.path = folder.write("stereo.wav", wavFile(1, 2, 48000, 16, pcm));
  float out[8];
  // Asks for three frames from a file of two. Samples are divided by 32768, so 16384 becomes 0.5,
  // and the frame past the end is silent because loop is not set.
  ASSERT_EQ(HalSignalRender(wav, 48000, 0, 3, 2, out), kHalNoError);
  EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{0.5f, -0.5f, 32767 / 32768.0f, 0.0f, 0.0f, 0.0f}));
  wav.loop = true;
  // With looping on, frame 2 wraps to frame 0 of the two-frame file, which brings back 0.5.
  ASSERT_EQ(HalSignalRender(wav, 48000, 2, 1, 2, out), kHalNoError);
  EXPECT_EQ(out[0], 0.5f);

  // 32-bit float mono whose data chunk claims more than the file holds.
  float samples[3] = {0.25f, -1.0f, 0.75f};
  // Takes the floats' bytes as they lie in memory, which is the WAV layout on a little-endian
  // host.
  std::string raw(reinterpret_cast<const char*>(samples), sizeof samples);
  // The header claims 4000 bytes but only 12 follow. The three whole frames still play and silence
  // comes after them, with no error.
  wav.path = folder.write("cut.wav", wavFile(3, 1, 44100, 32, raw, 4000));
  wav.loop = false;
  ASSERT_EQ(HalSignalRender(wav, 44100, 0, 4, 1, out), kHalNoError);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0.25f, -1.0f, 0.75f, 0.0f}));

  wav.path = folder.write("text.wav", "this is not a wave file at all");
  EXPECT_EQ(HalSignalRender(wav, 44100, 0, 1, 1, out), kHalUnspecifiedError);

  struct Row {
    HalSignal signal;
    int64_t start;
    std::vector<float> expected;  // 4 frames of 2 channels
  };
  // Pulses fall on frames 1, 3, 5 and so on, and none comes before the position. The row starting
  // at -2 shows this: frame -1 is a whole period before frame 1, yet it stays silent.
  HalSignal impulse;
  impulse.kind = kHalSignalImpulse;
  impulse.position = 1;
  impulse.period = 2;
  impulse.amplitude = 0.5;
  impulse.channelMask = 1;  // channel 0 only
  HalSignal ramp;
  ramp.kind = kHalSignalRamp;
  HalSignal sine;
  sine.kind = kHalSignalSine;
  sine.frequency = 12000;  // a quarter of 48 kHz: 0, 1, 0, -1
  // Far from frame 0: the distance to a frame does not fit a signed 64-bit
  // number, and the impulse still lands where the period puts it.
  HalSignal farImpulse = impulse;
  // The position is -2^63 + 1 and the period 2^62, so two periods later a pulse lands on frame 1.
  // The distance from the position to that frame is 2^63, one more than a signed 64-bit number can
  // hold.
  farImpulse.position = std::numeric_limits<int64_t>::min() + 1;
  farImpulse.period = int64_t(1) << 62;
  // The ramp counts interleaved samples and wraps at 65536: frame 10 of two channels starts at 20,
  // and frame 32767 holds 65534 and 65535 before the count returns to 0.
  const Row rows[] = {
      {impulse, 0, {0, 0, 0.5f, 0, 0, 0, 0.5f, 0}},
      {impulse, -2, {0, 0, 0, 0, 0, 0, 0.5f, 0}},
      {farImpulse, 0, {0, 0, 0.5f, 0, 0, 0, 0, 0}},
      {ramp, 10, {20 / 65536.0f, 21 / 65536.0f, 22 / 65536.0f, 23 / 65536.0f, 24 / 65536.0f, 25 / 65536.0f,
                  26 / 65536.0f, 27 / 65536.0f}},
      {ramp, 32767, {65534 / 65536.0f, 65535 / 65536.0f, 0, 1 / 65536.0f, 2 / 65536.0f, 3 / 65536.0f, 4 / 65536.0f,
                     5 / 65536.0f}},
  };
  for (const Row& r : rows) {
    float block[8];
    ASSERT_EQ(HalSignalRender(r.signal, 48000, r.start, 4, 2, block), kHalNoError);
    // Exact comparison works because each expected value is a small multiple of a power of two,
    // which a float holds without rounding.
    EXPECT_EQ(std::vector<float>(block, block + 8), r.expected);
  }
  float s[4];
  ASSERT_EQ(HalSignalRender(sine, 48000, 0, 4, 1, s), kHalNoError);
  // The sine is compared with a tolerance, since its computed values may be rounded.
  EXPECT_NEAR(s[0], 0.0f, 1e-6);
  EXPECT_NEAR(s[1], 1.0f, 1e-6);
  EXPECT_NEAR(s[3], -1.0f, 1e-6);

  // Noise is the same whatever block it is rendered in, and differs by seed.
  HalSignal noise;
  noise.kind = kHalSignalNoise;
  noise.seed = 7;
  float whole[64], parts[64];
  ASSERT_EQ(HalSignalRender(noise, 48000, 100, 32, 2, whole), kHalNoError);
  ASSERT_EQ(HalSignalRender(noise, 48000, 100, 5, 2, parts), kHalNoError);
  // Carries on where the 5-frame block ended: frame 100 + 5, written 5 × 2 = 10 floats into the
  // buffer, with the remaining 27 of 32 frames.
  ASSERT_EQ(HalSignalRender(noise, 48000, 105, 27, 2, parts + 10), kHalNoError);
  // Compares bits, so even a rounding difference between the two ways of splitting the range would
  // fail.
  EXPECT_EQ(std::memcmp(whole, parts, sizeof whole), 0);
  for (float v : whole) EXPECT_LE(std::fabs(v), 1.0f);
  noise.seed = 8;
  ASSERT_EQ(HalSignalRender(noise, 48000, 100, 32, 2, parts), kHalNoError);
  EXPECT_NE(std::memcmp(whole, parts, sizeof whole), 0);
}

TEST(DeviceFile, InputsPlayTheirSignalsFromTheFile) {
  TempFolder folder;
  std::string pcm;
  for (int16_t v : {int16_t(8192), int16_t(-8192), int16_t(4096)}) pcm += std::string{char(v & 0xFF), char((v >> 8) & 0xFF)};
  // The clip must exist before the server starts, because a device file naming a WAV that cannot
  // be opened is refused. The file refers to it by bare name, so it is put in the same folder.
  folder.write("clip.wav", wavFile(1, 1, 48000, 16, pcm));
  // The signals list has one entry per channel, and null leaves that channel silent.
  const char* text = R"({"devices": [{"uid": "sim.in", "name": "In", "bufferFrameSize": 64,
      "input": {"streams": [2], "latency": 3,
                "signals": [{"type": "wav", "path": "clip.wav", "loop": true}, null]}}]})";
  Server server(kHalClockStepped, folder.write("devices.json", text));
  ASSERT_EQ(server.status, kHalNoError) << lastError();
  HalTestAppClientConfig config;
  config.record = true;
  HalTestAppClient* client = nullptr;
  const HalObjectID in = deviceByUID("sim.in");
  ASSERT_EQ(HalTestAppClientCreate(in, config, &client), kHalNoError);
  ASSERT_EQ(HalTestAppClientStart(client), kHalNoError);
  // Ten blocks of 64 frames last 13333333.3 ns at 48 kHz. The division rounds down, so the extra
  // nanosecond carries the stepped clock past the end of the tenth block.
  ASSERT_EQ(HalClockAdvance(10 * 64 * 1000000000ull / 48000 + 1), kHalNoError);
  HalTestRecording rec;
  ASSERT_EQ(HalTestAppClientReadRecording(client, &rec), kHalNoError);
  // Nine blocks hold 576 frames, enough for the 500 sample times checked below.
  ASSERT_GE(rec.blocks.size(), 9u);
  // Sample time t holds clip frame (t − 3) mod 3 on channel 0; channel 1 is silent.
  const float clip[3] = {0.25f, -0.25f, 0.125f};
  for (int64_t t = 0; t < 500; ++t) {
    // 9 lies outside the range of the signal, so a value left unwritten cannot pass for a sample.
    float v0 = 9, v1 = 9;
    ASSERT_TRUE(rec.sampleAt(t, 0, &v0) && rec.sampleAt(t, 1, &v1)) << t;
    // The offset of 3 is the device's input latency. As the clip is also 3 frames long, the delay
    // shows only in the silence before t = 3; from there on the pattern would look the same
    // without it.
    EXPECT_EQ(v0, t < 3 ? 0.0f : clip[(t - 3) % 3]) << t;
    EXPECT_EQ(v1, 0.0f);
  }
  // The client is destroyed while the server still exists, since server goes out of scope only at
  // the end of the test.
  EXPECT_EQ(HalTestAppClientDestroy(client), kHalNoError);
}

}  // namespace
