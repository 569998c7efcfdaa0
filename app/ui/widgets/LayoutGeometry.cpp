/*
 * Keeps a list of tracked widgets and turns their placement into positions and frames in content
 * coordinates. Tracking, untracking and the watched events lead to schedule(), which queues one
 * flush(); flush() rebuilds the three results from the list, compares them with the old ones and
 * signals those that differ. The order of entries_ matters, as later entries overwrite earlier
 * ones.
 */
#include "widgets/LayoutGeometry.h"

#include <QEvent>
#include <algorithm>

namespace tandrel {

LayoutGeometryCollector::LayoutGeometryCollector(QWidget* content, QObject* parent)
    : QObject(parent), content_(content) {}

// The reference points into entries_ and holds only until an entry is added or removed, so callers
// fill it in at once. A widget already known keeps its place in the order.
LayoutGeometryCollector::Entry& LayoutGeometryCollector::entryFor(QWidget* widget, Kind kind) {
  for (Entry& entry : entries_) {
    if (entry.widget == widget) {
      entry.kind = kind;
      return entry;
    }
  }
  entries_.push_back(Entry{widget, kind, JackEndpoint::Role::virtualOutIn(0), {}});
  connect(widget, &QObject::destroyed, this, [this] {
    // The destroyed widget's pointer is already null.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.widget.isNull(); }),
                   entries_.end());
    schedule();
  });
  watchChain(widget);
  return entries_.back();
}

void LayoutGeometryCollector::trackJack(QWidget* jack, const JackEndpoint::Role& role) {
  if (!jack) return;
  entryFor(jack, Kind::jack).role = role;
  schedule();
}

void LayoutGeometryCollector::trackNodeFrame(QWidget* card, const std::string& nodeId) {
  if (!card) return;
  entryFor(card, Kind::nodeFrame).nodeId = nodeId;
  schedule();
}

void LayoutGeometryCollector::trackColumn(QWidget* column) {
  if (!column) return;
  entryFor(column, Kind::column);
  schedule();
}

void LayoutGeometryCollector::untrack(QWidget* widget) {
  const auto before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.widget == widget; }),
                 entries_.end());
  if (entries_.size() != before) schedule();
}

// Moving a parent moves the jack within the content but sends the jack itself no move event, so
// the ancestors are watched too.
void LayoutGeometryCollector::watchChain(QWidget* widget) {
  // Installing a filter twice on one object keeps a single entry.
  for (QWidget* w = widget; w && w != content_; w = w->parentWidget()) w->installEventFilter(this);
}

bool LayoutGeometryCollector::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
      schedule();
      break;
    case QEvent::ParentChange:
      // The new ancestors need the filter; it stays on the old ones, which costs at most a
      // needless recomputation.
      if (auto* w = qobject_cast<QWidget*>(watched)) watchChain(w);
      schedule();
      break;
    default:
      break;
  }
  return false;
}

void LayoutGeometryCollector::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(this, [this] {
    // A direct flush() clears the flag, which turns a call still queued into a no-op.
    if (scheduled_) flush();
  }, Qt::QueuedConnection);
}

// Visibility is judged relative to the content, so widgets are measured even while the content
// itself is hidden.
bool LayoutGeometryCollector::measurable(QWidget* widget) const {
  return widget && content_ && content_->isAncestorOf(widget) && widget->isVisibleTo(content_);
}

QRectF LayoutGeometryCollector::frameInContent(QWidget* widget) const {
  return QRectF(QPointF(widget->mapTo(content_, QPoint(0, 0))), QSizeF(widget->size()));
}

void LayoutGeometryCollector::flush() {
  scheduled_ = false;
  JackPositions jacks;
  NodeFrames frames;
  QRectF column;
  for (const Entry& entry : entries_) {
    QWidget* widget = entry.widget;
    if (!measurable(widget)) continue;
    const QRectF frame = frameInContent(widget);
    switch (entry.kind) {
      case Kind::jack: jacks.insert(entry.role, frame.center()); break;
      case Kind::nodeFrame: frames[entry.nodeId] = frame; break;
      case Kind::column:
        if (!frame.isEmpty()) column = frame;
        break;
    }
  }
  const bool jacksChanged = jacks != jackPositions_;
  const bool framesChanged = frames != nodeFrames_;
  const bool columnChanged = column != columnRect_;
  // All three results are stored before the first signal, so a slot that reads another of them
  // gets the new value.
  jackPositions_ = std::move(jacks);
  nodeFrames_ = std::move(frames);
  columnRect_ = column;
  if (jacksChanged) emit jackPositionsChanged();
  if (framesChanged) emit nodeFramesChanged();
  if (columnChanged) emit columnRectChanged();
}

}  // namespace tandrel
