// Texts, colours and choices of the latency pill and its popover, as plain
// functions of the engine settings and the selected device's telemetry.
#pragma once

#include <QColor>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/EngineReports.h"
#include "model/Telemetry.h"

namespace tandrel::canvas {

// Round-trip milliseconds shown by the pill: the reported figure when the
// device has telemetry, else the buffer-only estimate 2 x buffer / rate.
double pillRoundTripMs(const std::optional<DeviceTelemetryDTO>& telemetry, std::int64_t bufferSize,
                       double sampleRate);

// Green below 10 ms, orange from 10 to 20 ms, red above.
QColor pillColor(double roundTripMs);

// "48kHz", "44.1kHz".
QString rateText(double sampleRate);

// "RTL 2.67 ms • 64 smp @ 48kHz".
QString pillLabel(double roundTripMs, std::int64_t bufferSize, double sampleRate);

// The breakdown the popover shows: the telemetry's, or zeros at the
// engine's rate and buffer size.
LatencyBreakdownDTO currentBreakdown(const std::optional<DeviceTelemetryDTO>& telemetry,
                                     std::int64_t bufferSize, double sampleRate);

struct BreakdownRow {
  enum class Style { ordinary, divider, total, virtualBus };
  Style style = Style::ordinary;
  QString label;
  QString value;
};

// Rows of the breakdown, in order, with the conditional rows left out.
std::vector<BreakdownRow> breakdownRows(const LatencyBreakdownDTO& latency);

// "64 samp (1.3ms)".
QString bufferSizeOptionText(std::int64_t bufferSize, double sampleRate);
// "48000 Hz".
QString sampleRateOptionText(double sampleRate);

inline const std::vector<std::int64_t>& bufferSizeChoices() {
  static const std::vector<std::int64_t> sizes = {32, 64, 128, 256, 512};
  return sizes;
}
inline const std::vector<double>& sampleRateChoices() {
  static const std::vector<double> rates = {44100.0, 48000.0, 88200.0, 96000.0};
  return rates;
}

// "%.2f ms RTL" of the breakdown's total.
QString popoverHeaderFigure(const LatencyBreakdownDTO& latency);

// The ping test's device choices: the uid of the first device with output
// (or input) channels, used when the choice is still empty.
std::string firstOutputUid(const std::vector<AudioDeviceDTO>& devices);
std::string firstInputUid(const std::vector<AudioDeviceDTO>& devices);

QString pingButtonText(bool measuring);
bool pingButtonEnabled(bool measuring, const std::string& outputUid, const std::string& inputUid);

inline const char* const kPillTooltip =
    "Green < 10 ms (imperceptible) \u2022 Orange 10\u201320 ms \u2022 Red > 20 ms \u2014 Click to configure "
    "buffer size & sample rate";

}  // namespace tandrel::canvas
