// Live meters and node status: the 20-segment dBFS bar, the meters that read
// one level from the telemetry store, the missing-device banners and the
// plug-in latency label. Only these views observe MeterTelemetryStore, so the
// 30 Hz telemetry repaints them and never rebuilds or relays out a card.
#pragma once

#include <QPointer>
#include <array>
#include <QImage>
#include <QStaticText>
#include <QWidget>
#include <string>
#include <utility>
#include <vector>

#include "model/Telemetry.h"

namespace tandrel {

class MeterTelemetryStore;

// One linear peak level as 20 segments on a -60...0 dBFS scale, with an
// optional row of scale marks below.
class DBFSVUMeterBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int segmentCount = 20;

  explicit DBFSVUMeterBar(float level = 0, bool isEnabled = true, bool showScaleMarks = false,
                          QWidget* parent = nullptr);

  // Repaints only when the number of lit segments changes.
  void setLevel(float level);
  void setMeterEnabled(bool isEnabled);
  void setShowScaleMarks(bool show);

  float level() const { return level_; }
  bool isMeterEnabled() const { return enabled_; }
  int litSegments() const { return litSegmentCount(level_, enabled_); }

  // Number of lit segments, 0...20, for a level.
  static int litSegmentCount(float level, bool isEnabled);
  // Full colour of segment i (green, yellow or red by the top of its range).
  static QColor segmentColour(int index);
  // Width of one segment in a row `width` wide (never below 1).
  static double segmentWidth(double width);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  // The row of segments all dark and all lit, for a width.
  static const std::array<QImage, 2>& segmentRows(int width, qreal dpr);

  float level_ = 0;
  bool enabled_ = true;
  bool scaleMarks_ = false;
  std::vector<std::pair<QPointF, QStaticText>> marks_;  // laid out for marksWidth_
  int marksWidth_ = -1;
};

// Which level of a device's telemetry a live meter shows.
enum class MeterSourceKind { master, source, vst3, mixer, virtualOut, physicalOut };

// The level of one meter: 0 without telemetry for the device, without an
// entry for the node, or for a channel outside the entry's peaks. The first
// entry with the node id counts.
float telemetryLevel(const MeterTelemetryStore* store, const std::string& deviceId, MeterSourceKind kind,
                     const std::string& nodeId, std::int64_t channel);

// A meter bar that follows one level of the telemetry store.
class LiveChannelMeter : public DBFSVUMeterBar {
  Q_OBJECT
 public:
  LiveChannelMeter(MeterTelemetryStore* store, std::string deviceId, MeterSourceKind kind, std::string nodeId,
                   std::int64_t channel, bool isEnabled, bool showScaleMarks, QWidget* parent = nullptr);

  void setDeviceId(const std::string& deviceId);
  // Reads the level again from the store.
  void refresh();

 private:
  QPointer<MeterTelemetryStore> store_;
  std::string deviceId_;
  MeterSourceKind kind_;
  std::string nodeId_;
  std::int64_t channel_;
};

class LiveMasterVUMeter : public LiveChannelMeter {
  Q_OBJECT
 public:
  LiveMasterVUMeter(MeterTelemetryStore* store, const std::string& deviceId, bool isEnabled,
                    QWidget* parent = nullptr);
};

class LiveSourceChannelMeter : public LiveChannelMeter {
  Q_OBJECT
 public:
  LiveSourceChannelMeter(MeterTelemetryStore* store, const std::string& deviceId, const std::string& sourceId,
                         std::int64_t channel, bool isEnabled, QWidget* parent = nullptr);
};

class LiveVST3ChannelMeter : public LiveChannelMeter {
  Q_OBJECT
 public:
  LiveVST3ChannelMeter(MeterTelemetryStore* store, const std::string& deviceId, const std::string& nodeId,
                       std::int64_t channel, bool isEnabled, QWidget* parent = nullptr);
};

class LiveMixerChannelMeter : public LiveChannelMeter {
  Q_OBJECT
 public:
  LiveMixerChannelMeter(MeterTelemetryStore* store, const std::string& deviceId, const std::string& mixerId,
                        std::int64_t channel, bool isEnabled, QWidget* parent = nullptr);
};

class LiveVirtualOutChannelMeter : public LiveChannelMeter {
  Q_OBJECT
 public:
  LiveVirtualOutChannelMeter(MeterTelemetryStore* store, const std::string& deviceId, std::int64_t channel,
                             bool isEnabled, bool showScaleMarks, QWidget* parent = nullptr);
};

class LivePhysicalOutChannelMeter : public LiveChannelMeter {
  Q_OBJECT
 public:
  LivePhysicalOutChannelMeter(MeterTelemetryStore* store, const std::string& deviceId, const std::string& monitorId,
                              std::int64_t channel, bool isEnabled, bool showScaleMarks, QWidget* parent = nullptr);
};

// A warning row shown while the telemetry reports a node's device missing
// and its owner is active; hidden (taking no space) otherwise.
class LiveMissingBanner : public QWidget {
  Q_OBJECT
 public:
  LiveMissingBanner(MeterTelemetryStore* store, std::string deviceId, MeterSourceKind kind, std::string nodeId,
                    QString text, bool isActive, QWidget* parent = nullptr);

  void setActive(bool isActive);
  void setText(const QString& text);
  const QString& text() const { return text_; }
  // Whether the banner is due (the widget is visible when its parent is).
  bool isShowing() const { return showing_; }
  void refresh();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QPointer<MeterTelemetryStore> store_;
  std::string deviceId_;
  MeterSourceKind kind_;
  std::string nodeId_;
  QString text_;
  bool active_;
  bool showing_ = false;
};

class LiveSourceMissingBanner : public LiveMissingBanner {
  Q_OBJECT
 public:
  LiveSourceMissingBanner(MeterTelemetryStore* store, const std::string& deviceId, const std::string& sourceId,
                          bool isApp, bool isActive, QWidget* parent = nullptr);
  void setIsApp(bool isApp);
};

class LivePhysicalOutMissingBanner : public LiveMissingBanner {
  Q_OBJECT
 public:
  LivePhysicalOutMissingBanner(MeterTelemetryStore* store, const std::string& deviceId, const std::string& monitorId,
                               bool isActive, QWidget* parent = nullptr);
};

// The plug-in delay a node reports, "PDC: 512 smp (10.7ms)", or "0 Latency".
class LiveVST3LatencyLabel : public QWidget {
  Q_OBJECT
 public:
  LiveVST3LatencyLabel(MeterTelemetryStore* store, std::string deviceId, std::string nodeId, double sampleRate,
                       QWidget* parent = nullptr);

  void setSampleRate(double sampleRate);
  void refresh();
  const QString& text() const { return text_; }
  QColor textColour() const;

  // The text for a latency (samples) at a sample rate; a rate below 1 (or
  // not a number) counts as 1.
  static QString latencyText(std::int64_t latencySamples, double sampleRate);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QPointer<MeterTelemetryStore> store_;
  std::string deviceId_;
  std::string nodeId_;
  double sampleRate_;
  std::int64_t latency_ = 0;
  QString text_;
};

}  // namespace tandrel
