// The cards at the end of the graph: the virtual output of the device (the
// bus other applications record from) and a physical output (a monitor).
// Each shows one input jack with a live meter per channel and a volume row;
// the virtual output adds the driver's state and the bus's channel buttons.
#pragma once

#include <QPointer>
#include <functional>
#include <vector>

#include "model/DeviceRecords.h"
#include "widgets/CardFrame.h"
#include "widgets/JackPortView.h"

class QLabel;

namespace tandrel {

class DotView;
class LayoutGeometryCollector;
class LiveChannelMeter;
class LivePhysicalOutMissingBanner;
class PowerLEDButton;
class StudioButton;
class StudioText;
class StudioViewModel;
class StudioVolumeSlider;
class SymbolView;

// The rows shared by both output cards: jack, meter (scale marks under the
// last) and label, one per channel.
class OutputChannelRows : public QWidget {
  Q_OBJECT
 public:
  // Plain pointers: copying or dropping a Row deletes no widget.
  struct Row {
    QWidget* widget;
    JackPortView* jack;
    LiveChannelMeter* meter;
    StudioText* label;
  };
  using MeterFactory = std::function<LiveChannelMeter*(int channel, QWidget* parent)>;
  using RoleFactory = std::function<JackEndpoint::Role(int channel)>;

  // Takes the two factories for what differs between the cards. The class itself holds no view
  // model, device id or node id, so the card that creates it has to put these into the functions
  // it passes.
  OutputChannelRows(const QColor& accent, JackHandlers handlers, LayoutGeometryCollector* geometry,
                    MeterFactory meters, RoleFactory roles, QWidget* parent);

  // Shows `count` rows (kept, added or removed at the end).
  void setCount(int count);
  // Taken from the vector itself, so the count cannot drift from the rows that exist.
  int count() const { return int(rows_.size()); }
  // No range check: `channel` must lie in 0 to count() - 1, and a negative one would turn into a
  // huge index. The reference points into the vector, so do not keep it across a change in the
  // number of rows.
  const Row& row(int channel) const { return rows_[std::size_t(channel)]; }

 private:
  QColor accent_;
  JackHandlers handlers_;
  // Becomes null by itself if the collector is destroyed first, so it needs a null check rather
  // than an assumption that it lives as long as the rows.
  QPointer<LayoutGeometryCollector> geometry_;
  // Stored, not just used once, because rows can still be added after construction. Whatever the
  // functions capture must therefore live as long as this widget.
  MeterFactory meters_;
  RoleFactory roles_;
  // Indexed by channel from zero: rows_[0] belongs to channel 0.
  std::vector<Row> rows_;
};

class VirtualOutputCardView : public CardFrame {
  Q_OBJECT
 public:
  static constexpr int cardWidth = 256;

  // `vm` is held by reference and must outlive the card; `geometry` may be left null.
  VirtualOutputCardView(StudioViewModel& vm, const VirtualDeviceModel& device, JackHandlers handlers,
                        LayoutGeometryCollector* geometry = nullptr, QWidget* parent = nullptr);

  void setDevice(const VirtualDeviceModel& device);
  const VirtualDeviceModel& device() const { return device_; }

  static QString channelLabel(std::int64_t channel, std::int64_t channels);
  // Needs both switches, which sit in the same record: a device that is enabled with its virtual
  // output off counts as inactive.
  bool isActive() const { return device_.enabled && device_.virtualOutputEnabled; }

  // Parts, for tests and the canvas.
  QWidget* header() const { return header_; }
  PowerLEDButton* enableButton() const { return led_; }
  StudioText* subtitle() const { return subtitle_; }
  QWidget* driverWarning() const { return warning_; }
  StudioButton* installButton() const { return install_; }
  StudioButton* removeChannelButton() const { return minus_; }
  StudioButton* addChannelsButton() const { return plus_; }
  StudioVolumeSlider* volumeSlider() const { return slider_; }
  StudioText* percentText() const { return percent_; }
  StudioText* busText() const { return bus_; }
  SymbolView* speakerSymbol() const { return speaker_; }
  // Goes through rows_, which starts null, so it may be called only once the rows widget exists.
  int rowCount() const { return rows_->count(); }
  JackPortView* jack(int channel) const;
  StudioText* channelLabelView(int channel) const;
  LiveChannelMeter* meter(int channel) const;

 private:
  void syncState();
  void syncHighlights();

  StudioViewModel& vm_;
  // The card's own copy. isActive() reads it, so a change made in the view model has no effect
  // there until this record is replaced.
  VirtualDeviceModel device_;
  QWidget* header_ = nullptr;
  DotView* dot_ = nullptr;
  SymbolView* warningMark_ = nullptr;
  StudioText* name_ = nullptr;
  StudioText* subtitle_ = nullptr;
  PowerLEDButton* led_ = nullptr;
  QWidget* warning_ = nullptr;
  StudioButton* install_ = nullptr;
  OutputChannelRows* rows_ = nullptr;
  SymbolView* speaker_ = nullptr;
  StudioVolumeSlider* slider_ = nullptr;
  StudioText* percent_ = nullptr;
  StudioText* bus_ = nullptr;
  StudioButton* minus_ = nullptr;
  StudioButton* plus_ = nullptr;
};

class PhysicalOutputCardView : public CardFrame {
  Q_OBJECT
 public:
  static constexpr int cardWidth = 256;

  // The device's enabled flag and the wires come separately from the monitor's record, because the
  // card stores them beside it. `vm` must outlive the card.
  PhysicalOutputCardView(StudioViewModel& vm, std::string deviceId, const MonitorModel& monitor, bool deviceEnabled,
                         std::vector<WireModel> wires, JackHandlers handlers,
                         LayoutGeometryCollector* geometry = nullptr, QWidget* parent = nullptr);

  // Takes no device id: the id is given once, to the constructor. The other three values belong
  // together and are passed in one call.
  void setMonitor(const MonitorModel& monitor, bool deviceEnabled, const std::vector<WireModel>& wires);
  const MonitorModel& monitor() const { return monitor_; }

  static QString channelLabel(std::int64_t channel, std::int64_t channels);
  // Combines the monitor's own switch with the device's, which is not read from the MonitorModel:
  // a monitor that is on shows as inactive while its device is off.
  bool isActive() const { return monitor_.enabled && deviceEnabled_; }

  QWidget* header() const { return header_; }
  PowerLEDButton* enableButton() const { return led_; }
  StudioButton* removeButton() const { return remove_; }
  LivePhysicalOutMissingBanner* banner() const { return banner_; }
  StudioVolumeSlider* volumeSlider() const { return slider_; }
  StudioText* percentText() const { return percent_; }
  SymbolView* speakerSymbol() const { return speaker_; }
  int rowCount() const { return rows_->count(); }
  JackPortView* jack(int channel) const;
  StudioText* channelLabelView(int channel) const;
  LiveChannelMeter* meter(int channel) const;

 private:
  void syncState();
  void syncHighlights();
  bool connected(std::int64_t channel) const;

  StudioViewModel& vm_;
  std::string deviceId_;
  MonitorModel monitor_;
  // Has no initializer here, unlike the pointers below, so the constructor must set it before
  // isActive() is read.
  bool deviceEnabled_;
  std::vector<WireModel> wires_;
  QWidget* header_ = nullptr;
  StudioText* name_ = nullptr;
  PowerLEDButton* led_ = nullptr;
  StudioButton* remove_ = nullptr;
  LivePhysicalOutMissingBanner* banner_ = nullptr;
  OutputChannelRows* rows_ = nullptr;
  SymbolView* speaker_ = nullptr;
  StudioVolumeSlider* slider_ = nullptr;
  StudioText* percent_ = nullptr;
};

}  // namespace tandrel
