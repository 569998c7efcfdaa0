// The card of one effect plug-in node: name with bypass switch and remove
// button, a preview of the plug-in's editor window that opens the editor,
// one row per channel (input jacks left, output meters and jacks right) and
// a footer with the reported latency, the channel counts and a duplicate
// button. The card reports its frame to the canvas.
#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <optional>
#include <vector>

#include "model/DeviceRecords.h"
#include "model/NodeRecords.h"
#include "widgets/CardFrame.h"
#include "widgets/JackPortView.h"

namespace tandrel {

class LayoutGeometryCollector;
class LiveVST3ChannelMeter;
class LiveVST3LatencyLabel;
class StudioButton;
class StudioText;
class StudioViewModel;

// The editor preview: the thumbnail (or a placeholder) in a dark rounded
// frame, with an "Open Editor" label while hovered.
class EditorPreviewButton : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int previewHeight = 106;

  explicit EditorPreviewButton(QWidget* parent = nullptr);
  void setThumbnail(std::optional<QImage> thumbnail);
  bool hasThumbnail() const { return thumbnail_.has_value(); }
  bool isPreviewHovered() const { return hovered_; }

  QSize sizeHint() const override { return {200, previewHeight}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  void paintPreview(QPainter& painter) const;

  std::optional<QImage> thumbnail_;
  bool hovered_ = false;
  // The preview as last drawn, and what for.
  QPixmap picture_;
  bool pictureHovered_ = false;
  qint64 pictureThumbnail_ = 0;
};

class VST3NodeCardView : public CardFrame {
  Q_OBJECT
 public:
  static constexpr int cardWidth = 246;

  VST3NodeCardView(StudioViewModel& vm, std::string deviceId, const VST3NodeModel& node, bool deviceEnabled,
                   std::vector<WireModel> wires, std::optional<QImage> thumbnail, JackHandlers handlers,
                   LayoutGeometryCollector* geometry = nullptr, QWidget* parent = nullptr);

  void setNode(const VST3NodeModel& node, bool deviceEnabled, const std::vector<WireModel>& wires);
  void setThumbnail(std::optional<QImage> thumbnail);

  const VST3NodeModel& node() const { return node_; }
  bool isMetering() const { return node_.enabled && deviceEnabled_ && !node_.bypassed; }

  // Parts, for tests and the canvas.
  QWidget* header() const { return header_; }
  StudioText* nameText() const { return name_; }
  StudioButton* bypassButton() const { return bypass_; }
  StudioButton* removeButton() const { return remove_; }
  StudioButton* duplicateButton() const { return duplicate_; }
  EditorPreviewButton* preview() const { return preview_; }
  StudioText* countsText() const { return counts_; }
  LiveVST3LatencyLabel* latencyLabel() const { return latency_; }
  int rowCount() const { return int(rows_.size()); }
  JackPortView* inputJack(int channel) const;
  JackPortView* outputJack(int channel) const;
  LiveVST3ChannelMeter* meter(int channel) const;
  // The row's widget, for geometry checks.
  QWidget* rowWidget(int row) const;

 private:
  struct Row {
    QWidget* widget = nullptr;
    JackPortView* in = nullptr;
    LiveVST3ChannelMeter* meter = nullptr;
    JackPortView* out = nullptr;
  };
  void syncRows();
  void syncState();
  void syncHighlights();
  bool inConnected(std::int64_t channel) const;
  bool outConnected(std::int64_t channel) const;

  StudioViewModel& vm_;
  std::string deviceId_;
  VST3NodeModel node_;
  bool deviceEnabled_;
  std::vector<WireModel> wires_;
  JackHandlers handlers_;
  QPointer<LayoutGeometryCollector> geometry_;

  QWidget* header_ = nullptr;
  StudioText* name_ = nullptr;
  StudioButton* bypass_ = nullptr;
  StudioButton* remove_ = nullptr;
  EditorPreviewButton* preview_ = nullptr;
  QWidget* rowsBox_ = nullptr;
  std::vector<Row> rows_;
  int builtInputs_ = -1;
  int builtOutputs_ = -1;
  LiveVST3LatencyLabel* latency_ = nullptr;
  StudioText* counts_ = nullptr;
  StudioButton* duplicate_ = nullptr;
};

}  // namespace tandrel
