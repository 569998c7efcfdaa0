/*
 * Styles ordinary scroll bars with one style sheet and provides overlay bars that lie on top of a
 * scroll area's viewport and fade from use after a delay. The area's own bars are switched off but
 * still hold the range and value. Each overlay bar copies these from its source and sends its own
 * value back, so wheel, keyboard and drag all end up in the same place. A change of value or the
 * pointer entering reveals a bar, and a single-shot timer hides it again. OverlayScrollBars keeps
 * the geometry in step with the viewport.
 */
#include "widgets/StudioScrollBars.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

namespace tandrel {

// Both kinds of bar use this sheet. The last rule matches only bars that have the revealed
// property set to false; ordinary bars do not have it, so their handles are always drawn.
QString studioScrollBarStyleSheet() {
  return QStringLiteral(
      "QScrollBar { background: transparent; border: none; margin: 0px; }"
      "QScrollBar:vertical { width: 10px; }"
      "QScrollBar:horizontal { height: 10px; }"
      "QScrollBar::handle { background: rgba(255,255,255,70); border-radius: 3px; }"
      "QScrollBar::handle:vertical { min-height: 28px; margin: 2px 2px 2px 2px; }"
      "QScrollBar::handle:horizontal { min-width: 28px; margin: 2px 2px 2px 2px; }"
      "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: rgba(255,255,255,120); }"
      "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }"
      "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"
      // An overlay bar that is not drawn: nothing of it shows.
      "QScrollBar[revealed=\"false\"]::handle { background: transparent; }");
}

void applyStudioScrollBar(QScrollBar* bar) {
  if (bar) bar->setStyleSheet(studioScrollBarStyleSheet());
}

void applyStudioScrollBars(QAbstractScrollArea* area) {
  if (!area) return;
  applyStudioScrollBar(area->verticalScrollBar());
  applyStudioScrollBar(area->horizontalScrollBar());
  // The corner between two bars takes the area's own background.
  if (QWidget* corner = area->cornerWidget()) corner->setAutoFillBackground(false);
}

void applyStudioScrollBars(QComboBox* box) {
  if (box && box->view()) applyStudioScrollBars(static_cast<QAbstractScrollArea*>(box->view()));
}

// One overlay bar, kept in step with the area's own (hidden) bar.
class OverlayScrollBar : public QScrollBar {
 public:
  OverlayScrollBar(Qt::Orientation orientation, QScrollBar* source, QWidget* parent)
      : QScrollBar(orientation, parent), source_(source) {
    setStyleSheet(studioScrollBarStyleSheet());
    // Has to be set here to match the initial revealed_, because setRevealed(false) would return
    // early and leave the property missing.
    setProperty("revealed", false);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hideTimer_.setSingleShot(true);
    hideTimer_.setInterval(OverlayScrollBars::kHideDelayMs);
    QObject::connect(&hideTimer_, &QTimer::timeout, this, [this] {
      // While the pointer is over the bar or the handle is held, the delay starts afresh instead
      // of hiding the bar in use.
      if (hovered_ || isSliderDown()) {
        hideTimer_.start();
      } else {
        setRevealed(false);
      }
    });
    // Copies the source's state before the connections exist, so the initial values neither reveal
    // the bar nor get written back.
    follow();
    QObject::connect(source, &QScrollBar::rangeChanged, this, [this] { follow(); });
    QObject::connect(source, &QScrollBar::valueChanged, this, [this](int value) {
      setValue(value);
      reveal();
    });
    // Together with the connection above this forms a loop, which ends because setValue() emits
    // only on a real change. A drag on this bar moves the source, whose signal comes back to
    // reveal() and restarts the delay.
    QObject::connect(this, &QScrollBar::valueChanged, source, &QScrollBar::setValue);
    QObject::connect(this, &QScrollBar::sliderReleased, this, [this] { hideTimer_.start(); });
  }

  bool isRevealed() const { return revealed_; }
  bool canScroll() const { return maximum() > minimum(); }

  // Starting a running timer restarts it, so the bar hides only once the full delay has passed
  // since the last call.
  void reveal() {
    if (!canScroll()) return;
    setRevealed(true);
    hideTimer_.start();
  }

 protected:
  void enterEvent(QEnterEvent* event) override {
    hovered_ = true;
    reveal();
    QScrollBar::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    hovered_ = false;
    hideTimer_.start();
    QScrollBar::leaveEvent(event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // A bar that is not drawn is not pressed: the press shows it.
    if (!revealed_) {
      reveal();
      event->accept();
      return;
    }
    QScrollBar::mousePressEvent(event);
  }

 private:
  // The range is set before the value, since setValue() clamps to the current range. A bar with
  // nothing to scroll is hidden entirely and so takes no mouse events from the content below it.
  void follow() {
    setRange(source_->minimum(), source_->maximum());
    setPageStep(source_->pageStep());
    setSingleStep(source_->singleStep());
    setValue(source_->value());
    setVisible(canScroll());
    if (!canScroll()) setRevealed(false);
  }
  void setRevealed(bool revealed) {
    if (revealed == revealed_) return;
    revealed_ = revealed;
    setProperty("revealed", revealed);
    // A style sheet does not re-evaluate its property selectors when a property changes; polishing
    // again makes the handle rule take effect.
    style()->unpolish(this);
    style()->polish(this);
    update();
  }

  QPointer<QScrollBar> source_;
  QTimer hideTimer_;
  bool revealed_ = false;
  bool hovered_ = false;
};

// The area must not be null. It becomes the parent of this object and of both bars, so they are
// deleted along with it.
OverlayScrollBars::OverlayScrollBars(QAbstractScrollArea* area) : QObject(area), area_(area) {
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  horizontal_ = new OverlayScrollBar(Qt::Horizontal, area->horizontalScrollBar(), area);
  vertical_ = new OverlayScrollBar(Qt::Vertical, area->verticalScrollBar(), area);
  for (QScrollBar* source : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
    // Connected after the overlay bars made their own connections to the same signal. Slots run in
    // connection order, so follow() has already updated canScroll() when place() reads it.
    connect(source, &QScrollBar::rangeChanged, this, [this] { place(); });
  }
  area->installEventFilter(this);
  // The viewport is watched as well because it can move or resize while the area keeps its size,
  // for instance when the viewport margins change.
  area->viewport()->installEventFilter(this);
  place();
}

QScrollBar* OverlayScrollBars::bar(Qt::Orientation orientation) const {
  return orientation == Qt::Horizontal ? static_cast<QScrollBar*>(horizontal_) : vertical_;
}

bool OverlayScrollBars::isRevealed(Qt::Orientation orientation) const {
  const OverlayScrollBar* b = orientation == Qt::Horizontal ? horizontal_ : vertical_;
  return b->canScroll() && b->isRevealed();
}

// Only observes: the event goes on to its receiver after the bars are placed.
bool OverlayScrollBars::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize || event->type() == QEvent::Move || event->type() == QEvent::Show) place();
  return QObject::eventFilter(watched, event);
}

void OverlayScrollBars::place() {
  if (!area_) return;
  // In the area's coordinates, which the bars share as its children. QRect::right() is left +
  // width - 1, hence the + 1 below: a port at 0 that is 200 wide puts the vertical bar at 200 -
  // kThickness.
  const QRect port = area_->viewport()->geometry();
  const bool both = horizontal_->canScroll() && vertical_->canScroll();
  // The two bars leave each other the corner.
  vertical_->setGeometry(port.right() + 1 - kThickness, port.top(), kThickness,
                         port.height() - (both ? kThickness : 0));
  horizontal_->setGeometry(port.left(), port.bottom() + 1 - kThickness, port.width() - (both ? kThickness : 0),
                           kThickness);
  // Keeps the bars above the viewport and any sibling stacked over them since the last call.
  vertical_->raise();
  horizontal_->raise();
}

}  // namespace tandrel
