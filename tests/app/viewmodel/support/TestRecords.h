// Small records and bytes for view-model tests.
#pragma once

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <string>
#include <vector>

#include "model/ModelJson.h"

namespace tandrel::testing {

// A real PNG of the given size and colour.
inline std::vector<std::uint8_t> pngBytes(int width = 8, int height = 5, QRgb colour = 0xff336699) {
  // The constructor leaves the pixels uninitialised, so the fill is what makes the bytes the same
  // on each run. The colour is 0xAARRGGBB, and the default is opaque.
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The size is passed explicitly because PNG data contains zero bytes, which would end a plain C
// string early. The result is a copy and may outlive the vector.
inline QByteArray asBytes(const std::vector<std::uint8_t>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// The path and class are fixed, so nodes made here differ by id and channel counts. They match the
// bundle path and uid of plugin("Gain.vst3"), not those of plugin("Gain").
inline VST3NodeModel pluginNode(std::string id, std::int64_t in = 2, std::int64_t out = 2) {
  return VST3NodeModel{.id = std::move(id), .bundlePath = "/p/Gain.vst3", .classUID = "UID", .name = "Gain",
                       .inputChannels = in, .outputChannels = out};
}

inline WireModel wire(WireKind kind, std::string src, std::int64_t srcCh, std::string dst, std::int64_t dstCh) {
  return WireModel{.kind = kind, .srcNodeId = std::move(src), .srcChannel = srcCh, .dstNodeId = std::move(dst),
                   .dstChannel = dstCh};
}

inline VirtualDeviceModel device(std::string id, std::string name) {
  return VirtualDeviceModel({.id = std::move(id), .name = std::move(name)});
}

// A device as the document writes it, one field a line, for comparisons
// whose failures show the fields that differ.
inline std::string jsonOf(const VirtualDeviceModel& device) {
  // The encoded text is parsed again just to indent it. A device that fails to encode gives an
  // empty string instead of failing the test here.
  auto text = encodeDevices({device});
  if (!text.ok()) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(*text)).toJson(QJsonDocument::Indented).toStdString();
}

inline std::string settingsJSON(const AppSettingsModel& settings) {
  auto text = encodeAppSettings(settings);
  return text.ok() ? *text : std::string();
}

inline AudioDeviceDTO audioDevice(std::string uid, std::string name, std::int64_t in, std::int64_t out,
                                  bool isVirtualDriver = false) {
  // The deviceID is 1 in each record, so devices in one list have to be told apart by uid.
  return AudioDeviceDTO{.deviceID = 1, .uid = std::move(uid), .name = std::move(name), .manufacturer = "",
                        .inputChannels = in, .outputChannels = out, .sampleRate = 48000, .bufferFrameSize = 512,
                        .inputLatencyFrames = 0, .outputLatencyFrames = 0, .isVirtualDriver = isVirtualDriver};
}

inline VST3PluginDTO plugin(std::string name, std::string format = "vst3", std::string uid = "UID") {
  // Built before name is moved into the record below, since the path needs its text. For "Gain" it
  // is "/p/Gain", without an extension.
  std::string path = "/p/" + name;
  return VST3PluginDTO{.uid = std::move(uid), .name = std::move(name), .vendor = "v", .category = "Fx",
                       .version = "1", .bundlePath = std::move(path), .pluginFormat = std::move(format)};
}

// Telemetry of one device with one plug-in node's channel counts.
inline std::string telemetryJSON(const std::string& deviceId, const std::string& nodeId, int in, int out, float peak = 0.25f) {
  // The ids go in unescaped, so they must not hold quotes or backslashes. The peak is written with
  // six decimals, 0.25 as 0.250000.
  return R"([{"deviceId":")" + deviceId + R"(","masterPeak":)" + std::to_string(peak) +
         R"(,"outputChannelPeaks":[0.1,0.2],"sourceMeters":[],"vst3Meters":[],"mixerMeters":[],"monitorMeters":[],)"
         R"("vst3Latencies":{},"vst3Channels":[{"nodeId":")" +
         nodeId + R"(","inputChannels":)" + std::to_string(in) + R"(,"outputChannels":)" + std::to_string(out) +
         R"(}],"latency":{"sampleRate":48000,"bufferSizeSamples":64,"inputHardwareSamples":0,"engineRingSamples":0,)"
         R"("vst3PdcSamples":0,"outputHardwareSamples":0,"virtualDriverSamples":0,"totalRoundtripSamples":0,)"
         R"("totalRoundtripMs":0,"virtualBusSamples":0,"virtualBusMs":0}}])";
}

}  // namespace tandrel::testing
