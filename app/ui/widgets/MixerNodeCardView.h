// The mixer's card on the canvas: header with the "MIX" badge, bypass LED and
// remove button; the miniature of its faders, which opens and closes the
// mixer drawer; and its jacks (8 inputs, 2 outputs with meters). The card
// reports its frame to the canvas.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <vector>

#include "model/DeviceRecords.h"
#include "model/NodeRecords.h"
#include "widgets/CardFrame.h"
#include "widgets/JackPortView.h"

namespace tandrel {

class LayoutGeometryCollector;
class LiveMixerChannelMeter;
class PowerLEDButton;
class StudioButton;
class StudioText;
class StudioViewModel;
class SymbolView;

// A 92-point-high miniature of the mixer's faders: four pairs of strips with
// their link bars, a separator and the master strip. It is also the button
// that toggles the mixer's drawer.
class MixerMiniPreviewView : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int previewHeight = 92;
  static constexpr double stripHeight = 56;

  MixerMiniPreviewView(const MixerNodeModel& mixer, bool isActive, bool isSelected, QWidget* parent = nullptr);

  void setMixer(const MixerNodeModel& mixer);
  void setActive(bool active);
  void setSelected(bool selected);
  bool isHovered() const { return hovered_; }
  void setHovered(bool hovered);

  // Height of a strip's level bar and the top of its cap for a fader value.
  static double levelHeight(float fader);
  static double capTop(float fader);
  // Left edge of strip `index` (0...7 inputs, 8 the master) and of link bar
  // `pair` in a miniature `width` wide.
  static double stripX(int index, double width);
  static double linkBarX(int pair, double width);
  // Top of the strips in the miniature.
  static double stripTop();
  static double linkBarTop();

  QSize sizeHint() const override { return {228, previewHeight}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  void drawStrip(QPainter& p, double x, float fader, bool dimmed, const QColor& accent) const;

  MixerNodeModel mixer_;
  bool active_;
  bool selected_;
  bool hovered_ = false;
};

class MixerNodeCardView : public CardFrame {
  Q_OBJECT
 public:
  static constexpr int cardWidth = 248;

  MixerNodeCardView(StudioViewModel& vm, std::string deviceId, const MixerNodeModel& mixer, bool deviceEnabled,
                    std::vector<WireModel> wires, bool isAdvancedMode, JackHandlers handlers,
                    LayoutGeometryCollector* geometry = nullptr, QWidget* parent = nullptr);

  void setMixer(const MixerNodeModel& mixer, bool deviceEnabled, const std::vector<WireModel>& wires,
                bool isAdvancedMode);
  const MixerNodeModel& mixer() const { return mixer_; }
  bool isActive() const { return mixer_.enabled && deviceEnabled_ && !mixer_.bypassed; }
  bool isSelected() const;

  QWidget* header() const { return header_; }
  PowerLEDButton* bypassLED() const { return led_; }
  StudioButton* removeButton() const { return remove_; }
  MixerMiniPreviewView* miniature() const { return mini_; }
  SymbolView* gripMark() const { return grip_; }
  JackPortView* inputJack(int channel) const;
  JackPortView* outputJack(int channel) const;
  LiveMixerChannelMeter* meter(int channel) const;
  StudioText* inputLabel(int channel) const;
  QWidget* muteTag(int channel) const;

 private:
  struct Row {
    JackPortView* in = nullptr;
    StudioText* label = nullptr;
    LiveMixerChannelMeter* meter = nullptr;
    JackPortView* out = nullptr;
    QWidget* muteTag = nullptr;
  };
  void syncState();
  void syncSelection();
  void syncHighlights();

  StudioViewModel& vm_;
  std::string deviceId_;
  MixerNodeModel mixer_;
  bool deviceEnabled_;
  std::vector<WireModel> wires_;
  bool advanced_;

  QWidget* header_ = nullptr;
  StudioText* name_ = nullptr;
  SymbolView* grip_ = nullptr;
  PowerLEDButton* led_ = nullptr;
  StudioButton* remove_ = nullptr;
  MixerMiniPreviewView* mini_ = nullptr;
  std::vector<Row> rows_;
};

}  // namespace tandrel
