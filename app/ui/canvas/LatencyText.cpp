/*
 * Formats latency figures and chooses ping devices without keeping any state, so the same settings
 * and telemetry give the same result. Telemetry takes precedence where it is passed. Without it
 * the pill shows an estimate from the buffer while the breakdown shows zeros, so the two figures
 * differ until telemetry arrives.
 */
#include "canvas/LatencyText.h"

#include <algorithm>
#include <cmath>

namespace tandrel::canvas {

double pillRoundTripMs(const std::optional<DeviceTelemetryDTO>& telemetry, std::int64_t bufferSize,
                       double sampleRate) {
  if (telemetry) return telemetry->latency.totalRoundtripMs;
  // One buffer in and one out: 64 samples at 48000 Hz give 2 x 64 / 48000 x 1000 = 2.67 ms. The
  // rate is the divisor and must not be zero.
  return 2.0 * static_cast<double>(bufferSize) / sampleRate * 1000.0;
}

// Exactly 10 and exactly 20 are both orange. A value that is not a number fails both comparisons
// and comes out red.
QColor pillColor(double d) {
  if (d < 10.0) return QColor::fromRgbF(0.188f, 0.82f, 0.345f);
  if (d <= 20.0) return QColor::fromRgbF(1.0f, 0.624f, 0.039f);
  return QColor::fromRgbF(1.0f, 0.271f, 0.227f);
}

QString rateText(double sampleRate) {
  const double k = sampleRate / 1000.0;
  // Whole kilohertz lose the decimal: 48000 gives 48kHz, while 88200 gives 88.2kHz.
  if (k != std::floor(k)) return QString::asprintf("%.1fkHz", k);
  return QString::number(static_cast<long long>(k)) + QStringLiteral("kHz");
}

QString pillLabel(double roundTripMs, std::int64_t bufferSize, double sampleRate) {
  // The cast matches %lld on platforms where std::int64_t is not long long.
  return QString::asprintf("RTL %.2f ms \u2022 %lld smp @ ", roundTripMs, static_cast<long long>(bufferSize)) +
         rateText(sampleRate);
}

LatencyBreakdownDTO currentBreakdown(const std::optional<DeviceTelemetryDTO>& telemetry,
                                     std::int64_t bufferSize, double sampleRate) {
  if (telemetry) return telemetry->latency;
  LatencyBreakdownDTO zeros;
  zeros.sampleRate = sampleRate;
  zeros.bufferSizeSamples = bufferSize;
  zeros.inputHardwareSamples = 0;
  zeros.engineRingSamples = 0;
  zeros.vst3PdcSamples = 0;
  zeros.outputHardwareSamples = 0;
  zeros.virtualDriverSamples = 0;
  zeros.totalRoundtripSamples = 0;
  zeros.totalRoundtripMs = 0.0;
  zeros.virtualBusSamples = 0;
  zeros.virtualBusMs = 0.0;
  return zeros;
}

namespace {

QString msAndSamples(double ms, std::int64_t samples) {
  return QString::asprintf("%.2f ms (%lld samp)", ms, static_cast<long long>(samples));
}

}  // namespace

std::vector<BreakdownRow> breakdownRows(const LatencyBreakdownDTO& l) {
  // The floor of 1 keeps a zero rate from dividing by zero in the rows below.
  const double rate = std::max(l.sampleRate, 1.0);
  auto converted = [&](std::int64_t samples) {
    // 512 samples at 48000 Hz read as 10.67 ms (512 samp).
    return msAndSamples(static_cast<double>(samples) / rate * 1000.0, samples);
  };
  using Style = BreakdownRow::Style;
  std::vector<BreakdownRow> rows;
  rows.push_back({Style::ordinary, QStringLiteral("Input Hardware + Driver"), converted(l.inputHardwareSamples)});
  rows.push_back({Style::ordinary, QStringLiteral("Engine Ring Cushion"), converted(l.engineRingSamples)});
  rows.push_back({Style::ordinary, QStringLiteral("Plugin Delay (PDC)"), converted(l.vst3PdcSamples)});
  // The three rows above appear even at zero; this one and the bus bridge need at least one
  // sample.
  if (l.outputHardwareSamples >= 1) {
    rows.push_back({Style::ordinary, QStringLiteral("Monitor Output HW + Driver"), converted(l.outputHardwareSamples)});
  }
  if (l.virtualDriverSamples >= 1) {
    rows.push_back({Style::ordinary, QStringLiteral("Virtual CoreAudio Bus Bridge"), converted(l.virtualDriverSamples)});
  }
  rows.push_back({Style::divider, QString(), QString()});
  // The total is the reported figure, not a sum of the rows, so it need not equal what they add up
  // to.
  rows.push_back({Style::total, QStringLiteral("Total Input \u2192 Output RTL"),
                  msAndSamples(l.totalRoundtripMs, l.totalRoundtripSamples)});
  if (l.virtualBusSamples >= 1) {
    rows.push_back({Style::virtualBus, QStringLiteral("Input \u2192 Virtual Device Out"),
                    msAndSamples(l.virtualBusMs, l.virtualBusSamples)});
  }
  return rows;
}

QString bufferSizeOptionText(std::int64_t bufferSize, double sampleRate) {
  return QString::number(static_cast<long long>(bufferSize)) + QStringLiteral(" samp (") +
         QString::asprintf("%.1fms", static_cast<double>(bufferSize) / sampleRate * 1000.0) + QStringLiteral(")");
}

QString sampleRateOptionText(double sampleRate) {
  return QString::number(static_cast<long long>(sampleRate)) + QStringLiteral(" Hz");
}

QString popoverHeaderFigure(const LatencyBreakdownDTO& latency) {
  return QString::asprintf("%.2f ms RTL", latency.totalRoundtripMs);
}

// Goes by list order. An empty result means no device fits, and pingButtonEnabled keeps the button
// off for an empty uid.
std::string firstOutputUid(const std::vector<AudioDeviceDTO>& devices) {
  for (const AudioDeviceDTO& d : devices) {
    if (d.outputChannels >= 1) return d.uid;
  }
  return {};
}

std::string firstInputUid(const std::vector<AudioDeviceDTO>& devices) {
  for (const AudioDeviceDTO& d : devices) {
    if (d.inputChannels >= 1) return d.uid;
  }
  return {};
}

QString pingButtonText(bool measuring) {
  return measuring ? QStringLiteral("Measuring...") : QStringLiteral("Measure Impulse RTL");
}

bool pingButtonEnabled(bool measuring, const std::string& outputUid, const std::string& inputUid) {
  return !measuring && !outputUid.empty() && !inputUid.empty();
}

}  // namespace tandrel::canvas
