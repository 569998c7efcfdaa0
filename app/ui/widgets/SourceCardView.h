// The card of one source of the device on the canvas: name, enable LED and
// remove button; the missing-device banner; the kind icon beside one row per
// channel (label, live meter, output jack); the app-output mute button
// (application sources) and the volume row.
//
// The canvas keeps one card per source id and calls update() with the new
// record; rows are kept, added or removed, never rebuilt, so a jack's hover
// and drag state survive.
#pragma once

#include <QPointer>
#include <vector>

#include "model/DeviceRecords.h"
#include "widgets/CardFrame.h"
#include "widgets/JackPortView.h"

namespace tandrel {

class DotView;
class LayoutGeometryCollector;
class LiveSourceChannelMeter;
class LiveSourceMissingBanner;
class PowerLEDButton;
class StudioButton;
class StudioText;
class StudioViewModel;
class StudioVolumeSlider;
class SourceKindIcon;
class SymbolView;

class SourceCardView : public CardFrame {
  Q_OBJECT
 public:
  static constexpr int cardWidth = 248;

  SourceCardView(StudioViewModel& vm, std::string deviceId, const SourceModel& source, bool deviceEnabled,
                 std::vector<WireModel> wires, JackHandlers handlers, LayoutGeometryCollector* geometry = nullptr,
                 QWidget* parent = nullptr);

  void setSource(const SourceModel& source, bool deviceEnabled, const std::vector<WireModel>& wires);

  const SourceModel& source() const { return source_; }
  bool isActive() const { return deviceEnabled_ && source_.enabled; }
  // Text of the channel label of `channel` on a source of `channels`.
  static QString channelLabel(std::int64_t channel, std::int64_t channels);

  // Parts, for tests and the canvas.
  PowerLEDButton* enableButton() const { return led_; }
  StudioButton* removeButton() const { return remove_; }
  StudioButton* muteAppButton() const { return muteApp_; }
  StudioVolumeSlider* volumeSlider() const { return slider_; }
  LiveSourceMissingBanner* banner() const { return banner_; }
  QWidget* header() const { return header_; }
  int rowCount() const { return int(rows_.size()); }
  JackPortView* jack(int channel) const;
  StudioText* channelLabelView(int channel) const;
  LiveSourceChannelMeter* meter(int channel) const;
  StudioText* percentText() const { return percent_; }
  SymbolView* speakerSymbol() const { return speaker_; }

 private:
  struct Row {
    QWidget* widget;
    StudioText* label;
    LiveSourceChannelMeter* meter;
    JackPortView* jack;
  };
  void syncRows();
  void syncState();
  void syncHighlights();
  bool connected(std::int64_t channel) const;

  StudioViewModel& vm_;
  std::string deviceId_;
  SourceModel source_;
  bool deviceEnabled_;
  std::vector<WireModel> wires_;
  JackHandlers handlers_;
  QPointer<LayoutGeometryCollector> geometry_;

  QWidget* header_ = nullptr;
  StudioText* name_ = nullptr;
  PowerLEDButton* led_ = nullptr;
  StudioButton* remove_ = nullptr;
  LiveSourceMissingBanner* banner_ = nullptr;
  SourceKindIcon* kindIcon_ = nullptr;
  QWidget* rowsBox_ = nullptr;
  std::vector<Row> rows_;
  StudioButton* muteApp_ = nullptr;
  SymbolView* speaker_ = nullptr;
  StudioVolumeSlider* slider_ = nullptr;
  StudioText* percent_ = nullptr;
};

}  // namespace tandrel
