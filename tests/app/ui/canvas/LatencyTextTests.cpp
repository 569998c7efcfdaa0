/*
 * Checks the latency figures shown in the pill and its popover, along with the picker texts and
 * the impulse measurement button. Telemetry is optional: when present its reported round trip is
 * used, otherwise the pill estimates one from buffer size and sample rate, and the popover shows
 * zeros. The tests fix the rounding, the colour limits and which breakdown rows appear.
 */
#include "canvas/LatencyText.h"

#include <gtest/gtest.h>

namespace tandrel::canvas {
namespace {

const QColor kGreen = QColor::fromRgbF(0.188f, 0.82f, 0.345f);
const QColor kOrange = QColor::fromRgbF(1.0f, 0.624f, 0.039f);
const QColor kRed = QColor::fromRgbF(1.0f, 0.271f, 0.227f);

TEST(LatencyPill, FigureColourAndLabel) {
  // Without telemetry the estimate is two buffers: 2 * 64 / 48000 s is 2.667 ms, shown as 2.67.
  const double d = pillRoundTripMs(std::nullopt, 64, 48000);
  EXPECT_EQ(pillLabel(d, 64, 48000), QStringLiteral("RTL 2.67 ms \u2022 64 smp @ 48kHz"));
  EXPECT_EQ(pillColor(d), kGreen);
  EXPECT_EQ(pillColor(9.999), kGreen);
  // Green ends just below 10 ms; orange includes both 10 and 20, and red starts above 20.
  EXPECT_EQ(pillColor(10.0), kOrange);
  EXPECT_EQ(pillColor(20.0), kOrange);
  EXPECT_EQ(pillColor(20.01), kRed);
  EXPECT_EQ(rateText(88200), "88.2kHz");
  EXPECT_EQ(rateText(96000), "96kHz");
  EXPECT_EQ(rateText(44100), "44.1kHz");
  DeviceTelemetryDTO t{.deviceId = "d"};
  t.latency.totalRoundtripMs = 12.345;
  // The reported figure wins, and the buffer size and rate passed in no longer affect it.
  EXPECT_EQ(pillRoundTripMs(t, 64, 48000), 12.345);
  EXPECT_EQ(pillLabel(12.345, 256, 44100), QStringLiteral("RTL 12.35 ms \u2022 256 smp @ 44.1kHz"));
}

TEST(LatencyPopover, BreakdownRows) {
  // No telemetry: zeros at the engine's settings.
  const LatencyBreakdownDTO zeros = currentBreakdown(std::nullopt, 128, 44100);
  EXPECT_EQ(zeros.sampleRate, 44100);
  EXPECT_EQ(zeros.bufferSizeSamples, 128);
  EXPECT_EQ(popoverHeaderFigure(zeros), "0.00 ms RTL");
  auto rows = breakdownRows(zeros);
  ASSERT_EQ(rows.size(), 5u);  // three rows, divider, total
  EXPECT_EQ(rows[0].label, "Input Hardware + Driver");
  EXPECT_EQ(rows[3].style, BreakdownRow::Style::divider);
  EXPECT_EQ(rows[4].label, QStringLiteral("Total Input \u2192 Output RTL"));

  LatencyBreakdownDTO l;
  // With the rate taken as 1, 3 samples become 3 / 1 * 1000 = 3000 ms instead of a division by
  // zero.
  l.sampleRate = 0;  // divides by 1
  l.inputHardwareSamples = 3;
  l.outputHardwareSamples = 1;
  l.virtualDriverSamples = 2;
  l.totalRoundtripSamples = 480;
  l.totalRoundtripMs = 10.0;
  l.virtualBusSamples = 96;
  l.virtualBusMs = 2.0;
  rows = breakdownRows(l);
  // The five rows of the zero case plus monitor output, bus bridge and virtual bus, which appear
  // once their sample counts are above zero.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].value, "3000.00 ms (3 samp)");
  EXPECT_EQ(rows[3].label, "Monitor Output HW + Driver");
  EXPECT_EQ(rows[4].label, "Virtual CoreAudio Bus Bridge");
  EXPECT_EQ(rows[6].value, "10.00 ms (480 samp)");  // reported, not converted
  EXPECT_EQ(rows[7].style, BreakdownRow::Style::virtualBus);
  EXPECT_EQ(rows[7].value, "2.00 ms (96 samp)");
}

TEST(LatencyPopover, PickerTextsAndPing) {
  // One buffer, not a round trip: 64 / 48000 s is 1.33 ms, shown with one decimal.
  EXPECT_EQ(bufferSizeOptionText(64, 48000), "64 samp (1.3ms)");
  EXPECT_EQ(sampleRateOptionText(48000), "48000 Hz");
  const std::vector<AudioDeviceDTO> devices = {
      {1, "in-only", "Mic", "", 2, 0, 48000, 128, 0, 0, false},
      {2, "out", "Speakers", "", 0, 2, 48000, 128, 0, 0, false},
  };
  EXPECT_EQ(firstOutputUid(devices), "out");
  EXPECT_EQ(firstInputUid(devices), "in-only");
  // No device with output channels gives an empty uid, which in turn keeps the measurement button
  // disabled.
  EXPECT_EQ(firstOutputUid({devices[0]}), "");
  EXPECT_FALSE(pingButtonEnabled(false, "", "in-only"));
  // A running measurement disables the button even when both devices are known.
  EXPECT_FALSE(pingButtonEnabled(true, "out", "in-only"));
  EXPECT_TRUE(pingButtonEnabled(false, "out", "in-only"));
  EXPECT_EQ(pingButtonText(true), "Measuring...");
  EXPECT_EQ(pingButtonText(false), "Measure Impulse RTL");
}

}  // namespace
}  // namespace tandrel::canvas
