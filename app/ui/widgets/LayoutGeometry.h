// The geometry the canvas collects from the widgets inside it, in the
// coordinates of its scrollable content widget (origin at the content's
// top-left corner, unaffected by scrolling): the centre of every jack, the
// frame of every plug-in and mixer card, and the frame of the Basic layout's
// plug-in column.
//
// Widgets are tracked, not polled: a move, resize, show or hide of a tracked
// widget or of any of its ancestors below the content schedules one
// recomputation (coalesced through the event loop), after which the changed
// values are signalled. Among widgets reporting the same role or node id the
// one tracked later wins; an empty column frame never replaces a non-empty
// one, so the column frame is the last non-empty one, or the zero rectangle.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "viewmodel/JackEndpoint.h"

namespace tandrel {

class LayoutGeometryCollector : public QObject {
  Q_OBJECT
 public:
  using JackPositions = QHash<JackEndpoint::Role, QPointF>;
  using NodeFrames = std::map<std::string, QRectF>;

  explicit LayoutGeometryCollector(QWidget* content, QObject* parent = nullptr);

  QWidget* content() const { return content_; }

  // Start (or, for a widget tracked already, change) what a widget reports.
  void trackJack(QWidget* jack, const JackEndpoint::Role& role);
  void trackNodeFrame(QWidget* card, const std::string& nodeId);
  void trackColumn(QWidget* column);
  // Stop tracking a widget; its entry leaves the collected values.
  void untrack(QWidget* widget);

  const JackPositions& jackPositions() const { return jackPositions_; }
  const NodeFrames& nodeFrames() const { return nodeFrames_; }
  QRectF columnRect() const { return columnRect_; }

  // Recompute now instead of on the next turn of the event loop.
  void flush();

 signals:
  void jackPositionsChanged();
  void nodeFramesChanged();
  void columnRectChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class Kind { jack, nodeFrame, column };
  struct Entry {
    QPointer<QWidget> widget;
    Kind kind;
    JackEndpoint::Role role = JackEndpoint::Role::virtualOutIn(0);
    std::string nodeId;
  };

  Entry& entryFor(QWidget* widget, Kind kind);
  void watchChain(QWidget* widget);
  void schedule();
  bool measurable(QWidget* widget) const;
  QRectF frameInContent(QWidget* widget) const;

  QPointer<QWidget> content_;
  std::vector<Entry> entries_;
  bool scheduled_ = false;
  JackPositions jackPositions_;
  NodeFrames nodeFrames_;
  QRectF columnRect_;
};

}  // namespace tandrel
