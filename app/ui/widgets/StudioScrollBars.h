// The scroll bars of the studio: thin and dark on every scroll area, with
// a translucent white handle on a clear track and no arrow buttons. The
// canvas's bars lie over its content instead of beside it (so the content
// keeps the area's whole width) and are drawn only while the content
// scrolls or the pointer is on them.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QAbstractScrollArea;
class QComboBox;
class QScrollBar;

namespace tandrel {

// The style sheet of a studio scroll bar (for a widget whose style sheet
// must name its scroll bars itself, such as a pop-up list).
QString studioScrollBarStyleSheet();

// Gives a bar, or both bars of a scroll area, the studio look.
void applyStudioScrollBar(QScrollBar* bar);
void applyStudioScrollBars(QAbstractScrollArea* area);
// The same for the list a combo box pops up.
void applyStudioScrollBars(QComboBox* box);

class OverlayScrollBar;

// Takes over the scroll bars of an area: the area's own bars are turned
// off (the viewport gets the whole area) and two thin bars, kept in step
// with them, are laid over the viewport's right and bottom edges. A bar is
// there only while its direction can scroll; it is drawn while the content
// scrolls (and for a moment after), while the pointer is on it and while
// its handle is dragged. A press on a bar that is not drawn only reveals it.
class OverlayScrollBars : public QObject {
  Q_OBJECT
 public:
  static constexpr int kThickness = 10;
  static constexpr int kHideDelayMs = 900;

  explicit OverlayScrollBars(QAbstractScrollArea* area);

  QScrollBar* bar(Qt::Orientation orientation) const;
  // The bar can scroll and is drawn.
  bool isRevealed(Qt::Orientation orientation) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();

  QPointer<QAbstractScrollArea> area_;
  OverlayScrollBar* horizontal_ = nullptr;
  OverlayScrollBar* vertical_ = nullptr;
};

}  // namespace tandrel
