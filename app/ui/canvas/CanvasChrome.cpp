/*
 * Builds and paints the controls around the canvas: the title bar, the latency pill and its
 * details panel, the update and driver banners, and a popover that hangs below an anchor widget.
 * Data comes in through setters, which ask helper functions for texts, colours and enabled states
 * and write the results into child widgets. User choices go out as signals, so the audio setup and
 * the driver are changed elsewhere. Setters that may run often compare the new result with what is
 * shown and skip the work when it is the same. Several constructors end with a setter call, so the
 * widget has valid contents before real data arrives.
 */
#include "canvas/CanvasChrome.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStyleOptionMenuItem>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "widgets/ElidedText.h"
#include "widgets/PopUpPicker.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioPaint.h"
#include "widgets/StudioSymbols.h"
#include "widgets/StudioTheme.h"

namespace tandrel::canvas {

namespace {

// A menu that draws the items marked "destructive" (deleting a preset) in
// red, the colour of actions that cannot be undone.
class PresetsMenu : public QMenu {
 public:
  using QMenu::QMenu;

 protected:
  // The base call comes first because it fills the whole option, palette included, and would
  // overwrite the red. Three text roles are replaced because styles differ in which one they read
  // for an item. A disabled destructive item keeps the ordinary disabled colour. The property is
  // set in TitleBar::setPresets.
  void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override {
    QMenu::initStyleOption(option, action);
    if (action && action->property("destructive").toBool() && action->isEnabled()) {
      const QColor red = srgb(1.0, 0.27, 0.23);
      option->palette.setColor(QPalette::Text, red);
      option->palette.setColor(QPalette::WindowText, red);
      option->palette.setColor(QPalette::ButtonText, red);
    }
  }
};

// Symbols drawn here by hand when the symbol table has no icon for them.
void drawSymbol(QPainter& p, const QRectF& box, const QString& symbol, double px, const QColor& colour,
                QFont::Weight weight = QFont::Normal) {
  // The symbol table wins when it knows the name. Below, a name that matches no branch draws
  // nothing and reports nothing, though PillButton still reserves its space.
  if (hasStudioSymbol(symbol)) {
    drawStudioSymbol(p, box, symbol, px, colour, weight);
    return;
  }
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c = box.center();
  // The shapes are written as fractions of s, half the symbol's size, around the centre of the
  // box, so they scale with px. The pen is an eighth of px but at least 1.2 wide: 14 gives 1.75,
  // while 8 would give 1.0 and is raised to 1.2.
  const double s = px / 2.0;
  QPen pen(colour, std::max(1.2, px / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  if (symbol == QLatin1String("chevron.down")) {
    p.setPen(pen);
    p.drawPolyline(QPolygonF({c + QPointF(-s * 0.7, -s * 0.3), c + QPointF(0, s * 0.4), c + QPointF(s * 0.7, -s * 0.3)}));
  } else if (symbol == QLatin1String("questionmark.circle")) {
    p.setPen(QPen(colour, 1.1));
    p.drawEllipse(c, s, s);
    QFont f = studioFont(px * 0.75, QFont::DemiBold);
    p.setFont(f);
    p.drawText(QRectF(c.x() - s, c.y() - s, 2 * s, 2 * s), Qt::AlignCenter, QStringLiteral("?"));
  } else if (symbol == QLatin1String("arrow.right")) {
    p.setPen(pen);
    p.drawLine(c + QPointF(-s * 0.8, 0), c + QPointF(s * 0.8, 0));
    p.drawPolyline(QPolygonF({c + QPointF(s * 0.3, -s * 0.5), c + QPointF(s * 0.8, 0), c + QPointF(s * 0.3, s * 0.5)}));
  } else if (symbol == QLatin1String("hand.draw")) {
    p.setPen(pen);
    QPainterPath squiggle;
    squiggle.moveTo(c + QPointF(-s, s * 0.3));
    squiggle.cubicTo(c + QPointF(-s * 0.4, -s), c + QPointF(s * 0.2, s), c + QPointF(s, -s * 0.3));
    p.drawPath(squiggle);
  } else if (symbol == QLatin1String("gauge")) {
    p.setPen(pen);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock. The
    // dial starts at 200 degrees and sweeps 220 clockwise over the top to -20, which leaves the
    // bottom open.
    p.drawArc(QRectF(c.x() - s, c.y() - s, 2 * s, 2 * s), 200 * 16, -220 * 16);
    p.drawLine(c, c + QPointF(s * 0.55, -s * 0.45));
  }
  p.restore();
}

}  // namespace

QLabel* makeLabel(const QString& text, double px, QFont::Weight weight, const QColor& colour, QWidget* parent,
                  bool mono) {
  auto* label = new QLabel(text, parent);
  label->setFont(mono ? studioMonoFont(px, weight) : studioFont(px, weight));
  // The colour lives in the palette, so a style sheet on the label or one of its parents can
  // override it.
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, colour);
  label->setPalette(pal);
  // Plain text keeps Qt from reading a string that looks like markup as rich text, so an error
  // message appears character for character.
  label->setTextFormat(Qt::PlainText);
  return label;
}

void styleProminent(QPushButton* button, const QColor& tint, double px) {
  // Without this, a button inside a dialog could be pressed by the Return key just because it is
  // the dialog's default choice.
  button->setAutoDefault(false);
  button->setFont(studioFont(px, QFont::DemiBold));
  button->setCursor(Qt::PointingHandCursor);
  // QColor::name() gives #rrggbb without alpha, so a translucent tint comes out opaque here. The
  // pressed and disabled backgrounds are darker shades of the same tint.
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                                       " padding: 4px 10px; }"
                                       "QPushButton:pressed { background: %2; }"
                                       "QPushButton:disabled { background: %3; color: rgba(255,255,255,150); }")
                            .arg(tint.name(), tint.darker(120).name(), tint.darker(170).name()));
}

void styleBordered(QPushButton* button, double px) {
  button->setAutoDefault(false);
  button->setFont(studioFont(px, QFont::Medium));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral("QPushButton { background: rgba(255,255,255,26); color: rgb(235,235,235);"
                                       " border: 1px solid rgba(255,255,255,30); border-radius: 6px; padding: 3px 9px; }"
                                       "QPushButton:pressed { background: rgba(255,255,255,50); }"));
}

// ---- PillButton ----------------------------------------------------------------

PillButton::PillButton(QString text, Style style, QWidget* parent) : QAbstractButton(parent) {
  setText(std::move(text));
  setCursor(Qt::PointingHandCursor);
  setStyleSpec(std::move(style));
}

void PillButton::setStyleSpec(Style style) {
  style_ = std::move(style);
  // An eliding pill may be squeezed by its row down to minimumSizeHint, while the others hold
  // their sizeHint. The layout is then told to ask again, since the font, padding, dot and symbols
  // all enter into the size.
  setSizePolicy(style_.elides ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
  updateGeometry();
  update();
}

QFont PillButton::font_() const {
  return style_.mono ? studioMonoFont(style_.textPx, style_.weight) : studioFont(style_.textPx, style_.weight);
}

// Adds up the parts that are present, the spacing between them and the padding around them. The
// text width is a parameter so that one sum serves the full label, a lone ellipsis, no text at all
// and the elided text. Example: the settings button in TitleBar, a symbol of 12 with 5.5 of
// padding and no text, comes to 23 by 23.
QSizeF PillButton::sizeFor(double textWidth) const {
  const QFontMetricsF fm(font_());
  double w = 0;
  double h = text().isEmpty() ? 0 : fm.height();
  auto add = [&](double part) {
    // Spacing goes in front of a part when something is already there, so a pill holding a single
    // symbol gets none.
    if (w > 0) w += style_.spacing;
    w += part;
  };
  if (style_.dot) add(style_.dotSize);
  if (!style_.leadingSymbol.isEmpty()) {
    add(style_.leadingSymbolPx);
    h = std::max(h, style_.leadingSymbolPx);
  }
  if (!text().isEmpty()) add(textWidth);
  if (!style_.trailingSymbol.isEmpty()) add(style_.trailingSymbolPx);
  w += 2 * style_.padX;
  h += 2 * style_.padY;
  // A circle needs equal sides, so the larger one is used for both.
  if (style_.shape == Shape::circle) w = h = std::max(w, h);
  return {w, h};
}

QSize PillButton::sizeHint() const {
  const QSizeF size = sizeFor(text().isEmpty() ? 0 : QFontMetricsF(font_()).horizontalAdvance(text()));
  // Rounded up, because a width rounded down would leave the full text slightly short of room, and
  // an eliding pill would then cut it at its preferred size.
  return QSizeF(std::ceil(size.width()), std::ceil(size.height())).toSize();
}

QSize PillButton::minimumSizeHint() const {
  if (!style_.elides || text().isEmpty()) return sizeHint();
  // The least an eliding pill accepts is its other parts plus one ellipsis. The bound covers a
  // label narrower than the ellipsis itself, where the minimum would otherwise exceed the
  // preferred size.
  const QSizeF least = sizeFor(QFontMetricsF(font_()).horizontalAdvance(QString(QChar(0x2026))));
  return QSizeF(std::ceil(least.width()), std::ceil(least.height())).toSize().boundedTo(sizeHint());
}

QString PillButton::shownText() const {
  if (!style_.elides || text().isEmpty()) return text();
  // sizeFor(0) measures the pill without its text, and the width beyond that is room for the
  // label. A pill laid out narrower still gives a negative number, which is raised to 0 before
  // eliding.
  const double room = width() - sizeFor(0).width();
  return elideToWidth(QFontMetricsF(font_()), text(), std::max(0.0, room));
}

void PillButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in on each side, so that a one-pixel border centred on the path stays inside the
  // widget instead of being cut at its edge.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  switch (style_.shape) {
    case Shape::rounded: shape = roundedPath(r, style_.radius); break;
    case Shape::capsule: shape = capsulePath(r); break;
    case Shape::circle: shape.addEllipse(r); break;
  }
  QColor fill = style_.fill;
  // Lightening a fully transparent fill would leave it invisible, so such a pill shows a faint
  // white wash while it is pressed.
  if (isDown()) fill = fill.alpha() ? fill.lighter(130) : QColor(255, 255, 255, 20);
  p.fillPath(shape, fill);
  if (style_.borderWidth > 0) p.strokePath(shape, QPen(style_.border, style_.borderWidth));
  QColor content = style_.content;
  if (!isEnabled()) content.setAlphaF(content.alphaF() * 0.55f);
  const QString shown = shownText();
  const double tw = shown.isEmpty() ? 0 : QFontMetricsF(font_()).horizontalAdvance(shown);
  // Measured with the text as shown, then centred as one group, so a pill stretched by its layout
  // stays balanced. From there x moves right by each part plus the spacing, in the same order in
  // which sizeFor adds them. A new kind of part has to be added in both places, or the group
  // drifts off centre.
  const QSizeF hint = sizeFor(tw);
  double x = (width() - (hint.width() - 2 * style_.padX)) / 2.0;
  const double cy = height() / 2.0;
  auto advance = [&](double part) { x += part + style_.spacing; };
  if (style_.dot) {
    p.setPen(Qt::NoPen);
    p.setBrush(*style_.dot);
    p.drawEllipse(QPointF(x + style_.dotSize / 2, cy), style_.dotSize / 2, style_.dotSize / 2);
    advance(style_.dotSize);
  }
  if (!style_.leadingSymbol.isEmpty()) {
    const double s = style_.leadingSymbolPx;
    drawSymbol(p, QRectF(x, cy - s / 2, s, s), style_.leadingSymbol, s, style_.leadingSymbolColour.value_or(content),
               QFont::DemiBold);
    advance(s);
  }
  if (!shown.isEmpty()) {
    p.setFont(font_());
    p.setPen(content);
    // One extra pixel keeps rounding of the measured width from clipping the last glyph.
    p.drawText(QRectF(x, 0, tw + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    advance(tw);
  }
  if (!style_.trailingSymbol.isEmpty()) {
    const double s = style_.trailingSymbolPx;
    drawSymbol(p, QRectF(x, cy - s / 2, s, s), style_.trailingSymbol, s, content, QFont::Bold);
  }
}

// ---- AnchoredPopover -------------------------------------------------------------

namespace {
constexpr int kArrow = 8;
// The gap a panel keeps from the window's edges.
constexpr int kWindowEdge = 6;

// The size a widget asks for within its bounds; one whose height follows its
// width (wrapped text) is as tall as it needs at that width.
QSize wantedSize(const QWidget* w) {
  // The maximum is applied last and so wins over the hint. For LatencyPopoverView, fixed at 360
  // wide, the width comes out as 360 whatever the hint says, and the height is then asked for at
  // that width.
  QSize size = w->sizeHint().expandedTo(w->minimumSize()).boundedTo(w->maximumSize());
  if (w->hasHeightForWidth()) {
    size.setHeight(std::clamp(w->heightForWidth(size.width()), w->minimumHeight(), w->maximumHeight()));
  }
  return size;
}

// The size a widget asks for, no taller than `room` unless it needs more.
QSize sizeWithin(const QWidget* w, int room) {
  QSize size = wantedSize(w);
  // The least height wins over the room. A widget asking for 500 with a minimum of 120 gets 300
  // when the room is 300, but still 120 when the room is only 80, and then runs past the limit.
  const int least = std::max(w->minimumSizeHint().height(), w->minimumHeight());
  size.setHeight(std::max(least, std::min(size.height(), room)));
  return size;
}
}  // namespace

// The panel is a child of the anchor's window and not a window of its own. It is therefore clipped
// to that window, has to be raised above its siblings, and learns of presses elsewhere through a
// filter on the whole application. The layout makes content a child of the panel, so both are
// deleted together. place() runs before show(), so the panel does not flash up at a default
// position.
AnchoredPopover::AnchoredPopover(QWidget* anchor, QWidget* content, const QColor& background)
    : QFrame(anchor->window()), anchor_(anchor), background_(background) {
  auto* layout = new QVBoxLayout(this);
  // The top margin is the strip in which paintEvent draws the arrow.
  layout->setContentsMargins(0, kArrow, 0, 0);
  layout->addWidget(content);
  setAttribute(Qt::WA_DeleteOnClose);
  qApp->installEventFilter(this);
  place();
  show();
  raise();
}

AnchoredPopover::~AnchoredPopover() {
  qApp->removeEventFilter(this);
  // Covers a panel destroyed without dismiss(), for example along with its window: listeners still
  // hear that it closed, and reported_ keeps them from hearing it twice.
  if (!reported_) emit closed();
}

// The filter goes first, so no further press is handled by a closing panel. reported_ is set
// before the signal, so a slot that calls dismiss() again does not cause a second one. close()
// then leads to the deletion asked for with WA_DeleteOnClose.
void AnchoredPopover::dismiss() {
  qApp->removeEventFilter(this);
  if (!reported_) {
    reported_ = true;
    emit closed();
  }
  close();
}

QWidget* AnchoredPopover::content() const {
  return layout() && layout()->count() ? layout()->itemAt(0)->widget() : nullptr;
}

// The middle of the anchor's lower edge in the parent window's coordinates, the same ones move()
// takes for this child. anchor_ must not be null here, which is why place() and the queued check
// test it before they come this way.
QPoint AnchoredPopover::anchorBottom() const {
  return anchor_->mapTo(parentWidget(), QPoint(anchor_->width() / 2, anchor_->height()));
}

// The 2 is the gap that place() leaves under the anchor. In a window 600 high with the anchor
// ending at 40, the room is 600 - 6 - 42 = 552, and the content gets 544 of it once the arrow
// strip is taken off.
int AnchoredPopover::roomBelowAnchor() const {
  return parentWidget()->height() - kWindowEdge - (anchorBottom().y() + 2);
}

void AnchoredPopover::place() {
  if (!anchor_) return;
  // As tall as the content asks, down to the window's bottom edge at most:
  // the add popovers' lists take what is left and scroll the rest.
  const int room = roomBelowAnchor();
  if (QWidget* inner = content()) {
    // Layouts cache their size hints. Without dropping the inner one first, content that has just
    // grown or shrunk would be measured at its old size. The outer layout is dropped below for the
    // same reason, after the content has been resized.
    if (inner->layout()) inner->layout()->invalidate();
    inner->resize(sizeWithin(inner, room - kArrow));
  }
  if (layout()) layout()->invalidate();
  resize(sizeWithin(this, room));
  QWidget* window = parentWidget();
  const QPoint bottom = anchorBottom();
  int x = bottom.x() - width() / 2;
  // Centred under the anchor, then pushed inside the window. With the anchor's middle at 30 and a
  // panel 360 wide, x would be -150 and becomes 6, and the arrow lands at 24 so that it still
  // points at the anchor. The inner max keeps the upper limit from falling below the lower one
  // when the window is narrower than the panel, a case std::clamp does not allow.
  x = std::clamp(x, kWindowEdge, std::max(kWindowEdge, window->width() - width() - kWindowEdge));
  arrowX_ = bottom.x() - x;
  move(x, bottom.y() + 2);
}

// Sees the events of the whole application and returns false, so they go on to their targets: a
// press that closes the panel still acts on the widget under it.
bool AnchoredPopover::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    auto* widget = qobject_cast<QWidget*>(watched);
    // A press in another window, such as an opened picker list or a menu, leaves the panel open.
    // The anchor is skipped as well, so that its own click handling decides. Closing the panel on
    // the press could let the click that follows open it again.
    if (widget && widget->window() == window() && widget != this && !isAncestorOf(widget) &&
        !(anchor_ && (widget == anchor_ || anchor_->isAncestorOf(widget)))) {
      dismiss();
    }
  } else if (event->type() == QEvent::Resize && watched == parentWidget()) {
    place();
  } else if (event->type() == QEvent::LayoutRequest && !placeQueued_) {
    // The content changed size: follow it once the layouts have settled.
    // Placing invalidates the layouts and so asks for another request: the
    // panel is placed again only when its content's size is no longer the
    // one it wants, or the panel would be placed over and over.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && (widget == this || isAncestorOf(widget))) {
      placeQueued_ = true;
      // placeQueued_ folds the many requests of one layout pass into a single check. The timer has
      // the panel as its context, so it does not fire once the panel has been deleted.
      QTimer::singleShot(0, this, [this] {
        placeQueued_ = false;
        // The anchor may have gone between the request and this call.
        if (!anchor_) return;
        const int room = roomBelowAnchor();
        QWidget* inner = content();
        if ((inner && inner->size() != sizeWithin(inner, room - kArrow)) || size() != sizeWithin(this, room)) place();
      });
    }
  }
  return false;
}

void AnchoredPopover::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF body = QRectF(rect()).adjusted(0.5, kArrow + 0.5, -0.5, -0.5);
  QPainterPath path = roundedPath(body, 10);
  QPainterPath arrow;
  // The base of the arrow reaches just into the body, so the two shapes overlap and unite into one
  // outline with no line between them.
  arrow.moveTo(arrowX_ - kArrow, kArrow + 1);
  arrow.lineTo(arrowX_, 0.5);
  arrow.lineTo(arrowX_ + kArrow, kArrow + 1);
  arrow.closeSubpath();
  path = path.united(arrow);
  p.fillPath(path, background_);
  p.strokePath(path, QPen(white(0.12), 1));
}

// ---- LatencyPill -------------------------------------------------------------------

LatencyPill::LatencyPill(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setToolTip(QString::fromUtf8(kPillTooltip));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Starting figures, so that the pill has a label, a colour and a size before the first telemetry
  // frame.
  setFigures(0, 64, 48000);
}

void LatencyPill::setFigures(double ms, std::int64_t bufferSize, double sampleRate) {
  // Called with every telemetry frame: nothing is redone while the figures
  // read the same.
  const QColor colour = pillColor(ms);
  const QString label = pillLabel(ms, bufferSize, sampleRate);
  if (colour == colour_ && label == text()) return;
  colour_ = colour;
  setText(label);
  updateGeometry();
  update();
}

namespace {
// The pill's label font, and the width of the pill around its label:
// padding, dot and the space after it.
QFont pillFont() { return studioMonoFont(11, QFont::Medium); }
// The label starts at 10 + 6.5 + 6 = 22.5, and with 10 more on the right the pill is 32.5 wider
// than its text. paintEvent places the dot by the same numbers: centre 13.25 and radius 3.25 cover
// 10 to 16.5. A change to one needs the same change in the other.
constexpr double kPillLabelX = 10 + 6.5 + 6;
constexpr double kPillChrome = kPillLabelX + 10;
}  // namespace

QSize LatencyPill::sizeHint() const {
  const QFontMetricsF fm(pillFont());
  return QSizeF(std::ceil(kPillChrome + fm.horizontalAdvance(text())), std::ceil(fm.height() + 8)).toSize();
}

QSize LatencyPill::minimumSizeHint() const {
  const QFontMetricsF fm(pillFont());
  // Room for one ellipsis is the least the pill accepts. The height is taken from sizeHint,
  // because squeezing affects the width alone.
  return QSize(int(std::ceil(kPillChrome + fm.horizontalAdvance(QString(QChar(0x2026))))), sizeHint().height())
      .boundedTo(sizeHint());
}

QString LatencyPill::shownText() const {
  // sizeHint rounds up, so at the preferred width this room is at least as wide as the text and
  // the label stays whole. It is cut once the row squeezes the pill below that.
  return QFontMetricsF(pillFont()).elidedText(text(), Qt::ElideRight, std::max(0.0, width() - kPillChrome));
}

void LatencyPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = capsulePath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  p.fillPath(shape, withAlpha(colour_, 0.14));
  p.strokePath(shape, QPen(withAlpha(colour_, 0.36), 0.8));
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  p.drawEllipse(QPointF(10 + 3.25, height() / 2.0), 3.25, 3.25);
  p.setPen(colour_);
  p.setFont(pillFont());
  p.drawText(QRectF(kPillLabelX, 0, width() - kPillLabelX, height()), Qt::AlignVCenter | Qt::AlignLeft, shownText());
}

// ---- LatencyPopoverView ---------------------------------------------------------------

LatencyPopoverView::LatencyPopoverView(QWidget* parent) : QWidget(parent) {
  // With margins of 14 the contents have 332 to share. The height stays free, so the popover can
  // ask for whatever the wrapped ping result needs at this width.
  setFixedWidth(360);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(12);

  // Spaced as the title and its symbol: the figure "999.99 ms RTL" and the
  // whole title share the popover's width.
  auto* header = new QHBoxLayout();
  header->setSpacing(6);
  auto* gauge = new PillButton(QString(), PillButton::Style{.fill = Qt::transparent, .content = Qt::white,
                                                             .padX = 0, .padY = 0, .leadingSymbol = "gauge",
                                                             .leadingSymbolPx = 14});
  // The pill serves as a picture here. Letting mouse events through keeps it from being pressed or
  // showing its pressed colour.
  gauge->setAttribute(Qt::WA_TransparentForMouseEvents);
  header->addWidget(gauge);
  // The title gives way to the figure: narrower than its text, it ends in
  // "…" while the figure stays whole.
  auto* title = new StudioText(QStringLiteral("Latency & Low-Latency Engine"), studioFont(13.5, QFont::DemiBold),
                               Qt::white, this);
  title->setElided(true);
  header->addWidget(title);
  header->addStretch(1);
  headerFigure_ = makeLabel(QString(), 12, QFont::Bold, srgb(0.28, 0.85, 0.78), this, true);
  header->addWidget(headerFigure_);
  column->addLayout(header);

  auto* divider = new QFrame(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,30);"));
  column->addWidget(divider);

  const QString comboStyle = QStringLiteral(
      "QComboBox { background: rgba(255,255,255,20); color: white; border: 1px solid rgba(255,255,255,35);"
      " border-radius: 5px; padding: 2px 8px; }"
      "QComboBox QAbstractItemView { background: rgb(40,41,44); color: white; selection-background-color: rgb(89,173,250); }");
  auto* pickers = new QHBoxLayout();
  pickers->setSpacing(12);
  // box is a reference to the member pointer, so each call builds a column and also stores its
  // picker in buffer_ or rate_.
  auto pickerColumn = [&](const QString& caption, QComboBox*& box, int width) {
    auto* c = new QVBoxLayout();
    c->setSpacing(4);
    c->addWidget(makeLabel(caption, 11, QFont::DemiBold, white(0.65), this));
    box = new PopUpPicker(this);
    box->setFixedWidth(width);
    box->setFont(studioFont(11.5));
    box->setStyleSheet(comboStyle);
    c->addWidget(box);
    pickers->addLayout(c);
  };
  pickerColumn(QStringLiteral("Buffer Size"), buffer_, 155);
  pickerColumn(QStringLiteral("Sample Rate"), rate_, 110);
  pickers->addStretch(1);
  column->addLayout(pickers);

  breakdown_ = new QWidget(this);
  breakdown_->setAttribute(Qt::WA_StyledBackground);
  breakdown_->setObjectName(QStringLiteral("breakdown"));
  breakdown_->setStyleSheet(QStringLiteral("#breakdown { background: rgba(0,0,0,71); border-radius: 6px; }"));
  // Left empty until updateBreakdown has rows to show. rebuildBreakdown casts this layout to a
  // grid without checking, so its type must not change here alone.
  new QGridLayout(breakdown_);
  column->addWidget(breakdown_);

  auto* ping = new QVBoxLayout();
  ping->setSpacing(6);
  ping->addWidget(makeLabel(QStringLiteral("Hardware / Loopback Impulse Ping Test"), 11, QFont::DemiBold, white(0.72), this));
  auto* devices = new QHBoxLayout();
  devices->setSpacing(6);
  out_ = new PopUpPicker(this);
  in_ = new PopUpPicker(this);
  for (QComboBox* box : {out_, in_}) {
    box->setStyleSheet(comboStyle);
    box->setFont(studioFont(11));
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Sizing by a fixed number of characters, and not by the longest item, keeps a long device
    // name from pushing the box beyond the popover. The equal stretch factors then split the row
    // between the two boxes.
    box->setMinimumContentsLength(6);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  }
  out_->setAccessibleName(QStringLiteral("Out"));
  in_->setAccessibleName(QStringLiteral("In"));
  devices->addWidget(out_, 1);
  auto* arrow = new PillButton(QString(), PillButton::Style{.content = grey(0.6), .padX = 0, .padY = 0,
                                                             .leadingSymbol = "arrow.right", .leadingSymbolPx = 10});
  arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
  devices->addWidget(arrow);
  devices->addWidget(in_, 1);
  ping->addLayout(devices);
  auto* pingRow = new QHBoxLayout();
  ping_ = new QPushButton(this);
  styleBordered(ping_, 11);
  pingRow->addWidget(ping_);
  pingRow->addStretch(1);
  // The result takes the room beside the button and wraps there, so a long
  // one ("No impulse detected (check ...)") shows whole on a few lines.
  pingResult_ = makeLabel(QString(), 11, QFont::Normal, srgb(0.35, 0.88, 0.8), this, true);
  pingResult_->setWordWrap(true);
  pingRow->addWidget(pingResult_);
  ping->addLayout(pingRow);
  column->addLayout(ping);

  // activated fires for a user's choice and not for setCurrentIndex, so setState can move the
  // selection without sending the settings back out. The index goes straight into
  // bufferSizeChoices(), which also filled the list in the same order. The setting that was not
  // touched is taken from state_.
  connect(buffer_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0) emit audioSettingsChosen(bufferSizeChoices()[static_cast<std::size_t>(index)], state_.sampleRate);
  });
  connect(rate_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0) emit audioSettingsChosen(state_.bufferSize, sampleRateChoices()[static_cast<std::size_t>(index)]);
  });
  // This signal also fires for changes made in code, so the button follows a device that drops out
  // of the list as well as a user's pick.
  connect(out_, &QComboBox::currentIndexChanged, this, [this] { updatePingButton(); });
  connect(in_, &QComboBox::currentIndexChanged, this, [this] { updatePingButton(); });
  connect(ping_, &QPushButton::clicked, this, [this] { emit pingRequested(selectedOutputUid(), selectedInputUid()); });
}

// With nothing selected the data is an invalid QVariant, which converts to an empty string.
// updatePingButton hands that on to pingButtonEnabled.
QString LatencyPopoverView::selectedOutputUid() const { return out_->currentData().toString(); }
QString LatencyPopoverView::selectedInputUid() const { return in_->currentData().toString(); }

namespace {

// Gives a list these items only when they differ from the ones it holds:
// refilling a list that is popped up would drop its highlighted row.
void setItemsIfChanged(QComboBox* box, const QList<std::pair<QString, QVariant>>& items) {
  // The counts have to match before the loop may read by index. Text and data are both compared,
  // so a device replaced by another of the same name but with a different uid counts as a change.
  bool same = box->count() == items.size();
  for (int i = 0; same && i < items.size(); ++i) {
    same = box->itemText(i) == items[i].first && box->itemData(i) == items[i].second;
  }
  if (same) return;
  // Clearing drops the selection, and the first item added to the empty list becomes the current
  // one. Callers therefore set the index they want after this function, not before.
  box->clear();
  for (const auto& [text, data] : items) box->addItem(text, data);
}

}  // namespace

void LatencyPopoverView::setState(const State& state) {
  // Read before the lists are refilled below, because refilling changes the selection.
  const QString keepOut = selectedOutputUid();
  const QString keepIn = selectedInputUid();
  state_ = state;
  updating_ = true;
  headerFigure_->setText(popoverHeaderFigure(state.latency));
  QList<std::pair<QString, QVariant>> items;
  // The labels depend on the sample rate too, so a new rate can refill this list although the
  // sizes stay the same. No data is attached because the position in the list is what identifies a
  // size.
  for (std::int64_t n : bufferSizeChoices()) items.append({bufferSizeOptionText(n, state.sampleRate), QVariant()});
  setItemsIfChanged(buffer_, items);
  const auto& sizes = bufferSizeChoices();
  const auto b = std::find(sizes.begin(), sizes.end(), state.bufferSize);
  // A size that is not among the choices gives -1 and leaves the picker blank, so it does not
  // display a size that is not in use. The sample rate below follows the same rule.
  buffer_->setCurrentIndex(b == sizes.end() ? -1 : static_cast<int>(b - sizes.begin()));
  items.clear();
  for (double r : sampleRateChoices()) items.append({sampleRateOptionText(r), QVariant()});
  setItemsIfChanged(rate_, items);
  const auto& rates = sampleRateChoices();
  const auto r = std::find(rates.begin(), rates.end(), state.sampleRate);
  rate_->setCurrentIndex(r == rates.end() ? -1 : static_cast<int>(r - rates.begin()));
  // The device choices: filled with the first fitting device when first
  // shown, kept afterwards.
  const QString wantOut = filled_ ? keepOut : QString::fromStdString(firstOutputUid(state.audioDevices));
  const QString wantIn = filled_ ? keepIn : QString::fromStdString(firstInputUid(state.audioDevices));
  filled_ = true;
  QList<std::pair<QString, QVariant>> outputs;
  QList<std::pair<QString, QVariant>> inputs;
  for (const AudioDeviceDTO& d : state.audioDevices) {
    const std::pair<QString, QVariant> item{QString::fromStdString(d.name), QString::fromStdString(d.uid)};
    // A device with 2 inputs and 2 outputs is offered in both lists, while one with 0 outputs can
    // be picked as an input alone.
    if (d.outputChannels > 0) outputs.append(item);
    if (d.inputChannels > 0) inputs.append(item);
  }
  setItemsIfChanged(out_, outputs);
  setItemsIfChanged(in_, inputs);
  // The selection is looked up again by uid, so it survives a device being renamed or moved in the
  // list. A uid that is no longer listed gives -1, which clears the selection.
  out_->setCurrentIndex(out_->findData(wantOut));
  in_->setCurrentIndex(in_->findData(wantIn));
  pingResult_->setText(state.pingResultText ? QString::fromStdString(*state.pingResultText) : QString());
  updating_ = false;
  // These come last because they read state_ and the boxes, which now hold their new values.
  updatePingButton();
  updateBreakdown();
}

void LatencyPopoverView::updatePingButton() {
  ping_->setText(pingButtonText(state_.pingMeasuring));
  ping_->setEnabled(pingButtonEnabled(state_.pingMeasuring, selectedOutputUid().toStdString(),
                                      selectedInputUid().toStdString()));
}

// The rows change only when a conditional row comes or goes; otherwise the
// figures are written into the labels already there.
void LatencyPopoverView::updateBreakdown() {
  std::vector<BreakdownRow> rows = breakdownRows(state_.latency);
  // With both end iterators given, std::equal also compares the lengths, so an added or dropped
  // row counts as a difference. Values are left out on purpose: a figure going from 5.10 to 5.20
  // ms keeps its labels, while a changed row label leads to a rebuild.
  const bool sameRows = std::equal(rows.begin(), rows.end(), breakdownRows_.begin(), breakdownRows_.end(),
                                   [](const BreakdownRow& a, const BreakdownRow& b) {
                                     return a.style == b.style && a.label == b.label;
                                   });
  if (!sameRows) {
    // Stored before the rebuild, because rebuildBreakdown reads its rows from breakdownRows_.
    breakdownRows_ = std::move(rows);
    rebuildBreakdown();
    return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // breakdownValues_ runs parallel to the rows, so index i means the same row in both. A divider
    // holds its place with a null pointer, which is skipped here.
    if (breakdownValues_[i]) breakdownValues_[i]->setText(rows[i].value);
  }
  breakdownRows_ = std::move(rows);
}

void LatencyPopoverView::rebuildBreakdown() {
  auto* grid = static_cast<QGridLayout*>(breakdown_->layout());
  // takeAt gives up the layout item but does not delete the widget inside it, so both are deleted
  // by hand. The pointers in breakdownValues_ dangle from here on, and the vector is emptied
  // before it is filled again.
  while (QLayoutItem* item = grid->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  breakdownValues_.clear();
  grid->setContentsMargins(9, 9, 9, 9);
  grid->setVerticalSpacing(5);
  // The longest label beside a three-digit total ("999.99 ms (44099 samp)")
  // takes the popover's whole width: the columns keep only a narrow gap.
  grid->setHorizontalSpacing(4);
  int row = 0;
  for (const BreakdownRow& r : breakdownRows_) {
    if (r.style == BreakdownRow::Style::divider) {
      auto* line = new QFrame(breakdown_);
      line->setFixedHeight(1);
      line->setStyleSheet(QStringLiteral("background: rgba(255,255,255,30);"));
      grid->addWidget(line, row++, 0, 1, 2);
      // The null entry keeps the later values at the same index as their rows.
      breakdownValues_.push_back(nullptr);
      continue;
    }
    QLabel* label;
    QLabel* value;
    switch (r.style) {
      case BreakdownRow::Style::total:
        label = makeLabel(r.label, 12, QFont::DemiBold, Qt::white, breakdown_);
        value = makeLabel(r.value, 12, QFont::Bold, srgb(0.3, 0.88, 0.82), breakdown_, true);
        break;
      case BreakdownRow::Style::virtualBus:
        label = makeLabel(r.label, 11, QFont::Normal, white(0.7), breakdown_);
        value = makeLabel(r.value, 11, QFont::Normal, white(0.78), breakdown_, true);
        break;
      default:
        label = makeLabel(r.label, 11, QFont::Normal, white(0.75), breakdown_);
        value = makeLabel(r.value, 11, QFont::Normal, white(0.85), breakdown_, true);
        break;
    }
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(label, row, 0);
    // The row number advances once the value is placed, so a label and its figure share one row.
    grid->addWidget(value, row++, 1);
    breakdownValues_.push_back(value);
  }
}

// ---- TitleBar ----------------------------------------------------------------------------

TitleBar::TitleBar(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 8, 14, 8);
  row->setSpacing(12);
  auto* title = new QVBoxLayout();
  title->setSpacing(0);
  title->addWidget(makeLabel(QStringLiteral("Tandrel"), 13.5, QFont::Bold, Qt::white, this));
  title->addWidget(makeLabel(QStringLiteral("by Velmora Audio"), 9.5, QFont::Medium, grey(0.52), this));
  row->addLayout(title);

  presets_ = new QToolButton(this);
  presets_->setPopupMode(QToolButton::InstantPopup);
  presets_->setToolTip(QStringLiteral("Load a Teams/Zoom preset or save your current Tandrel setup"));
  presets_->setCursor(Qt::PointingHandCursor);
  presets_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The tool button is drawn by the pill inside it.
  presets_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"
                                         "QToolButton::menu-indicator { image: none; width: 0; }"));
  auto* presetsLabel = new PillButton(QStringLiteral("Presets"),
                                      PillButton::Style{.fill = white(0.08), .border = white(0.12), .borderWidth = 0.8,
                                                        .content = Qt::white, .trailingSymbol = "chevron.down",
                                                        .textPx = 11.5, .weight = QFont::DemiBold},
                                      presets_);
  // The pill lies on top of the tool button, so mouse events have to pass through it for the menu
  // to open. The button takes the pill's size because its own style sheet leaves it nothing to
  // measure or draw.
  presetsLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  presets_->setFixedSize(presetsLabel->sizeHint());
  // setMenu does not take ownership. The tool button is given as the menu's parent, and that is
  // what deletes it.
  presets_->setMenu(new PresetsMenu(presets_));
  row->addWidget(presets_);

  howTo_ = new PillButton(QStringLiteral("How to..."),
                          PillButton::Style{.fill = white(0.08), .border = white(0.12), .borderWidth = 0.8,
                                            .content = grey(0.92), .leadingSymbol = "questionmark.circle",
                                            .leadingSymbolPx = 11, .textPx = 11.5, .elides = true},
                          this);
  howTo_->setToolTip(QStringLiteral("Guide: EQ your mic for Teams/Zoom, Plugin routing, & App Capture"));
  row->addWidget(howTo_);
  // The stretch takes the spare width. When there is none, the guide button, the driver pills and
  // the latency pill shrink toward an ellipsis, while Presets and the settings circle keep their
  // size.
  row->addStretch(1);

  auto* right = new QHBoxLayout();
  right->setSpacing(8);
  active_ = new PillButton(QStringLiteral("Driver Active"),
                           PillButton::Style{.shape = PillButton::Shape::capsule, .fill = white(0.07),
                                             .content = grey(0.85), .padX = 8, .padY = 4,
                                             .dot = StudioTheme::virtualOutAccent, .dotSize = 7, .textPx = 11,
                                             .elides = true},
                           this);
  // Replaces the hand cursor set by the PillButton constructor, because this pill reports a state
  // and takes no clicks.
  active_->setCursor(Qt::ArrowCursor);
  active_->setAttribute(Qt::WA_TransparentForMouseEvents);
  install_ = new PillButton(QStringLiteral("Driver Not Installed"),
                            PillButton::Style{.shape = PillButton::Shape::capsule, .fill = srgb(0.36, 0.21, 0.04),
                                              .border = srgb(1.0, 0.68, 0.14, 0.75), .borderWidth = 1,
                                              .content = srgb(1.0, 0.84, 0.45), .padX = 9, .padY = 4,
                                              .leadingSymbol = "exclamationmark.triangle.fill",
                                              .leadingSymbolPx = 10.5,
                                              .leadingSymbolColour = srgb(1.0, 0.72, 0.16), .textPx = 11,
                                              .weight = QFont::DemiBold, .elides = true},
                            this);
  pill_ = new LatencyPill(this);
  settings_ = new PillButton(QString(), PillButton::Style{.shape = PillButton::Shape::circle, .fill = white(0.08),
                                                          .border = white(0.1), .borderWidth = 0.8,
                                                          .content = grey(0.82), .padX = 5.5, .padY = 5.5,
                                                          .leadingSymbol = "gearshape.fill", .leadingSymbolPx = 12},
                             this);
  settings_->setToolTip(QStringLiteral("Settings (Uninstall Driver, Menu Bar & Audio Preferences)"));
  right->addWidget(active_);
  right->addWidget(install_);
  right->addWidget(pill_);
  right->addWidget(settings_);
  row->addLayout(right);

  connect(howTo_, &QAbstractButton::clicked, this, &TitleBar::howToClicked);
  connect(install_, &QAbstractButton::clicked, this, &TitleBar::installDriverClicked);
  connect(settings_, &QAbstractButton::clicked, this, &TitleBar::settingsClicked);
  // Fills the menu and picks one of the two driver pills, so the bar is complete before the first
  // real state is passed in.
  setPresets(false, {});
  setDriver(true, false);
}

void TitleBar::setPresets(bool hasSelectedDevice, const std::vector<CustomPatchPreset>& presets) {
  // The canvas calls this on every device change, volume steps included:
  // the menu is rebuilt only when what it shows changes, and a rebuild
  // deletes the submenus it replaces (clear() keeps them as children).
  std::vector<PresetMenuEntry> entries = presetsMenuEntries(hasSelectedDevice, presets);
  if (presetEntries_ == entries) return;
  QMenu* menu = presets_->menu();
  menu->clear();
  for (QMenu* old : menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) delete old;
  using Action = PresetMenuEntry::Action;
  auto addItem = [this](QMenu* into, const PresetMenuEntry& e) {
    QString text = e.text;
    // Qt takes a single & in an action's text as the mark of a shortcut letter and hides it.
    // Doubled, a preset called "R&B" becomes "R&&B" and is shown as "R&B".
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAction* a = into->addAction(text);
    a->setEnabled(e.enabled);
    // The mark is read back by PresetsMenu::initStyleOption when the item is painted.
    if (e.destructive) a->setProperty("destructive", true);
    const QString id = QString::fromStdString(e.presetId);
    // The action and the id are copied into the slot. The entry itself is a reference into a
    // vector that is replaced by a later call, so it must not be held on to.
    connect(a, &QAction::triggered, this, [this, action = e.action, id] {
      switch (action) {
        case Action::teams: emit presetSetupChosen(PresetGuideKind::teams); break;
        case Action::zoom: emit presetSetupChosen(PresetGuideKind::zoom); break;
        case Action::savePreset: emit savePresetChosen(); break;
        case Action::applyPreset: emit applyPresetChosen(id); break;
        case Action::deletePreset: emit deletePresetChosen(id); break;
        case Action::none: break;
      }
    });
  };
  for (const PresetMenuEntry& e : entries) {
    switch (e.kind) {
      case PresetMenuEntry::Kind::section: menu->addSection(e.text); break;
      case PresetMenuEntry::Kind::separator: menu->addSeparator(); break;
      case PresetMenuEntry::Kind::item: addItem(menu, e); break;
      case PresetMenuEntry::Kind::submenu: {
        // The submenu has to be a PresetsMenu as well, since the red of a destructive entry is
        // painted by the menu that holds it. Its children are added as plain items, so nesting
        // ends at one level.
        auto* sub = new PresetsMenu(e.text, menu);
        menu->addMenu(sub);
        for (const PresetMenuEntry& child : e.children) addItem(sub, child);
        break;
      }
    }
  }
  // Stored once the menu matches the entries, and compared at the top of the next call. Changing
  // the menu anywhere else would make that comparison misleading.
  presetEntries_ = std::move(entries);
}

void TitleBar::setDriver(bool driverLoaded, bool isInstallingDriver) {
  const TitleBarDriverStatus status = titleBarDriverStatus(driverLoaded, isInstallingDriver);
  active_->setVisible(status.showsActivePill);
  // The two pills are opposites, so one of them is visible at a time. The text, enabled state and
  // tooltip belong to the install button and are left alone while it is hidden, then written
  // afresh when it appears.
  install_->setVisible(!status.showsActivePill);
  if (!status.showsActivePill) {
    install_->setText(status.text);
    install_->setEnabled(status.buttonEnabled);
    install_->setToolTip(status.tooltip);
    install_->updateGeometry();
  }
}

void TitleBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), StudioTheme::chromeBg);
  p.fillRect(QRectF(0, height() - 1, width(), 1), black(0.65));
}

// ---- UpdateBanner --------------------------------------------------------------------------

UpdateBanner::UpdateBanner(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(10);
  auto* icon = new PillButton(QString(), PillButton::Style{.content = StudioTheme::sourceAccent, .padX = 0, .padY = 0,
                                                            .leadingSymbol = "arrow.down.circle.fill",
                                                            .leadingSymbolPx = 15});
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(icon);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  title_ = makeLabel(QString(), 12, QFont::DemiBold, Qt::white, this);
  detail_ = makeLabel(QString(), 11, QFont::Normal, grey(0.78), this);
  // Ignoring the hint stops a long text from setting the width of the banner. It also prevents a
  // loop: elide() writes text cut to the label's width, and that text must not change the width in
  // turn.
  detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  texts->addWidget(title_);
  texts->addWidget(detail_);
  row->addLayout(texts, 1);
  auto* download = new QPushButton(QStringLiteral("Download Update"), this);
  styleProminent(download, StudioTheme::sourceAccent, 11);
  auto* skip = new QPushButton(QStringLiteral("Skip"), this);
  styleBordered(skip, 11);
  auto* dismiss = new PillButton(QString(), PillButton::Style{.content = grey(0.65), .padX = 3, .padY = 3,
                                                               .leadingSymbol = "xmark", .leadingSymbolPx = 10});
  dismiss->setParent(this);
  dismiss->setToolTip(QStringLiteral("Dismiss"));
  dismiss->setAccessibleName(QStringLiteral("Dismiss"));
  row->addWidget(download);
  row->addWidget(skip);
  row->addWidget(dismiss);
  // The banner passes the three clicks on and does not hide itself, so its visibility is up to
  // whoever receives them.
  connect(download, &QPushButton::clicked, this, &UpdateBanner::downloadClicked);
  connect(skip, &QPushButton::clicked, this, &UpdateBanner::skipClicked);
  connect(dismiss, &QAbstractButton::clicked, this, &UpdateBanner::dismissClicked);
}

void UpdateBanner::setUpdate(const std::string& currentVersion, const std::string& latestVersion,
                             const std::optional<std::string>& releaseNotes) {
  title_->setText(updateBannerTitle(latestVersion));
  // The full text is kept because the label holds a shortened copy. Eliding that copy again would
  // lose words for good.
  fullDetail_ = updateBannerDetail(currentVersion, latestVersion, releaseNotes);
  elide();
}

void UpdateBanner::elide() {
  // At least 40 pixels are assumed, so a label that has not been laid out yet is not cut down to
  // nothing.
  detail_->setText(QFontMetrics(detail_->font()).elidedText(fullDetail_, Qt::ElideRight, std::max(40, detail_->width())));
}

// Starting again from the full text at each new size brings words back when the banner grows
// wider.
void UpdateBanner::resizeEvent(QResizeEvent*) { elide(); }

void UpdateBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), srgb(0.13, 0.18, 0.24));
}

// ---- DriverBanner ---------------------------------------------------------------------------

DriverBanner::DriverBanner(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 11, 16, 11);
  row->setSpacing(12);
  auto* badge = new PillButton(QString(), PillButton::Style{.shape = PillButton::Shape::circle,
                                                             .fill = srgb(1.0, 0.65, 0.12, 0.22),
                                                             .content = srgb(1.0, 0.72, 0.16), .padX = 9, .padY = 9,
                                                             .leadingSymbol = "exclamationmark.triangle.fill",
                                                             .leadingSymbolPx = 16});
  badge->setParent(this);
  badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  // A symbol of 16 with 9 of padding on each side makes 34, so the fixed size equals the one the
  // circle would ask for.
  badge->setFixedSize(34, 34);
  row->addWidget(badge);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(3);
  texts->addWidget(makeLabel(QString::fromUtf8(kDriverBannerTitle), 13, QFont::Bold, Qt::white, this));
  auto* body = makeLabel(QString::fromUtf8(kDriverBannerBody), 11.5, QFont::Normal, srgb(1.0, 0.9, 0.72), this);
  body->setWordWrap(true);
  texts->addWidget(body);
  error_ = makeLabel(QString(), 10.5, QFont::Medium, srgb(1.0, 0.5, 0.5), this);
  // Makes the message selectable, so a user can copy it.
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  error_->setWordWrap(true);
  error_->hide();
  texts->addWidget(error_);
  row->addLayout(texts, 1);
  install_ = new QPushButton(this);
  styleProminent(install_, srgb(0.92, 0.56, 0.08), 12);
  // The label is a row: a turning spinner while installing, the download
  // symbol otherwise, then the text.
  auto* label = new QHBoxLayout(install_);
  label->setContentsMargins(10, 4, 10, 4);
  label->setSpacing(6);
  installSpinner_ = new BusySpinner(13, install_);
  installSymbol_ = new SymbolView(QStringLiteral("arrow.down.circle.fill"), 12.5, Qt::white, QSize(15, 15), install_,
                                  QFont::DemiBold);
  installText_ = makeLabel(QString(), 12, QFont::DemiBold, Qt::white, install_);
  // The button's style sheet would otherwise give the text its own colour.
  installText_->setStyleSheet(QStringLiteral("QLabel { color: white; } QLabel:disabled { color: rgba(255,255,255,150); }"));
  for (QWidget* part : {installSpinner_, installSymbol_, static_cast<QWidget*>(installText_)}) {
    // A click on the text or the symbol has to reach the button below. Otherwise it would react
    // around its label but not on it.
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->addWidget(part, 0, Qt::AlignVCenter);
  }
  row->addWidget(install_);
  connect(install_, &QPushButton::clicked, this, &DriverBanner::installClicked);
  setState(false, std::nullopt);
}

void DriverBanner::setState(bool isInstallingDriver, const std::optional<std::string>& installError) {
  const DriverBannerState s = driverBannerState(isInstallingDriver, installError);
  // The spinner and the symbol take turns in the same place, so the label does not show both.
  installSpinner_->setVisible(s.showsSpinner);
  installSymbol_->setVisible(!s.showsSpinner);
  installText_->setText(s.buttonText);
  install_->setEnabled(s.buttonEnabled);
  // A QPushButton works out its size from its own text and icon, not from a layout placed inside
  // it, so the row's size is set as the button's minimum. This has to follow the changes of text
  // and visibility above: hidden parts take no room, and activating the layout makes it measure
  // the new row.
  install_->layout()->activate();
  install_->setMinimumSize(install_->layout()->sizeHint());
  install_->updateGeometry();
  // A hidden label takes no space, so the banner is shorter while there is no error. The text is
  // set to an empty string at the same time, which keeps an old message from coming back.
  error_->setVisible(s.errorLine.has_value());
  error_->setText(s.errorLine.value_or(QString()));
}

void DriverBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), srgb(0.28, 0.17, 0.04));
  p.fillRect(QRectF(0, height() - 1.5, width(), 1.5), srgb(1.0, 0.68, 0.16, 0.85));
}

}  // namespace tandrel::canvas
