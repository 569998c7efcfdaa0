/*
 * Paints a card from a stored picture of its body and keeps a separate shadow widget in step with
 * it. Changes of geometry, visibility, parent or stacking reach event(), which calls
 * placeShadow(), as do the setters for corner radius and shadow. placeShadow() obtains a tile from
 * shadowTile(), which draws on shadowImage() and its cache, and hands it to the shadow widget. The
 * body takes another path: paintEvent() compares a key of size, bands and outline with the last
 * one and calls paintBody() only when they differ.
 */
#include "widgets/CardFrame.h"

#include <QEvent>
#include <QHash>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "widgets/LayoutGeometry.h"
#include "widgets/StudioPaint.h"
#include "widgets/StudioTheme.h"

namespace tandrel {

// Draws its card's shadow; never takes input. The picture is either the
// whole shadow or a nine-part tile whose middle row and column are
// stretched to the widget's size.
class CardShadowWidget : public QWidget {
 public:
  explicit CardShadowWidget(QWidget* parent) : QWidget(parent) {
    // The shadow reaches beyond the card, so without this it would take clicks meant for what lies
    // around the card.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }
  void setTile(const CardFrame::ShadowTile& tile) {
    // Copies of one cached image share a cache key, so moving a card sets the same tile again
    // without a repaint. A resize repaints through Qt itself.
    if (tile.image.cacheKey() == tile_.image.cacheKey() && tile.middle == tile_.middle) return;
    tile_ = tile;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QImage& image = tile_.image;
    if (tile_.middle.x() < 0) {
      p.drawImage(QPoint(0, 0), image);
      return;
    }
    // Columns and rows: the corner part, the middle one stretched, the
    // corner part again.
    const int w = width(), h = height(), iw = image.width(), ih = image.height();
    const int cx = tile_.middle.x(), cy = tile_.middle.y();
    // Corner parts keep their size and the middle takes the rest. A 59-pixel tile with its middle
    // at 29, drawn 218 wide, has edges at 0, 29, 189 and 218, so one source column covers 160
    // pixels.
    const int xs[] = {0, cx, w - (iw - cx - 1), w};
    const int sxs[] = {0, cx, cx + 1, iw};
    const int ys[] = {0, cy, h - (ih - cy - 1), h};
    const int sys[] = {0, cy, cy + 1, ih};
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        // The middle lies wholly under the card's opaque body.
        if (row == 1 && col == 1) continue;
        const QRect target(xs[col], ys[row], xs[col + 1] - xs[col], ys[row + 1] - ys[row]);
        const QRect source(sxs[col], sys[row], sxs[col + 1] - sxs[col], sys[row + 1] - sys[row]);
        if (!target.isEmpty()) p.drawImage(target, image, source);
      }
    }
  }

 private:
  CardFrame::ShadowTile tile_;
};

namespace {

// Three box blurs of the alpha channel approximate a Gaussian of `sigma`.
void blurAlpha(QImage& image, double sigma) {
  if (sigma <= 0) return;
  // At least 1, so that a small positive sigma still softens the edge. A sigma of 2.5 gives a
  // radius of 2, a window of five pixels.
  const int boxRadius = std::max(1, int(std::lround(sigma * 0.87)));
  const int w = image.width();
  const int h = image.height();
  std::vector<int> line(std::size_t(std::max(w, h)));
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) {
      uchar* row = image.scanLine(y);
      // The row is copied first because the results overwrite it while the window still needs the
      // old values.
      for (int x = 0; x < w; ++x) line[std::size_t(x)] = row[x];
      int sum = 0;
      // Pixels outside the image count as zero, so the alpha fades towards the border.
      for (int x = -boxRadius; x <= boxRadius; ++x) sum += (x >= 0 && x < w) ? line[std::size_t(x)] : 0;
      for (int x = 0; x < w; ++x) {
        row[x] = uchar(sum / (2 * boxRadius + 1));
        const int out = x - boxRadius;
        const int in = x + boxRadius + 1;
        // The window slides by dropping one pixel and taking in one, which keeps the cost per
        // pixel the same for any radius. With radius 2, going from x = 4 to 5 drops pixel 2 and
        // adds pixel 7.
        if (out >= 0) sum -= line[std::size_t(out)];
        if (in < w) sum += line[std::size_t(in)];
      }
    }
    for (int x = 0; x < w; ++x) {
      for (int y = 0; y < h; ++y) line[std::size_t(y)] = image.scanLine(y)[x];
      int sum = 0;
      for (int y = -boxRadius; y <= boxRadius; ++y) sum += (y >= 0 && y < h) ? line[std::size_t(y)] : 0;
      for (int y = 0; y < h; ++y) {
        image.scanLine(y)[x] = uchar(sum / (2 * boxRadius + 1));
        const int out = y - boxRadius;
        const int in = y + boxRadius + 1;
        if (out >= 0) sum -= line[std::size_t(out)];
        if (in < h) sum += line[std::size_t(in)];
      }
    }
  }
}

}  // namespace

namespace {

// The blur's sigma is half the look's radius, so 1.5 times the radius is three sigmas, plus a
// spare pixel. A radius of 5 gives 9.
int shadowMargin(const CardShadowLook& look) { return int(std::ceil(look.radius * 1.5)) + 1; }

QPoint shadowOrigin(const CardShadowLook& look) {
  const int margin = shadowMargin(look);
  // Rounded down to whole pixels, since a widget can't sit between them; shadowImage() draws the
  // remaining fraction into the picture. An offset of (0, 2) with margin 9 gives (-9, -7).
  return QPoint(int(std::floor(look.offset.x())) - margin, int(std::floor(look.offset.y())) - margin);
}

// Half the side of the smallest body whose shadow has a middle row and
// column that stand for any longer side: the corner, the blur's reach
// (three box passes) and the antialiased edge.
int shadowTileHalf(double cornerRadius, const CardShadowLook& look) {
  const double sigma = look.radius / 2.0;
  const int boxRadius = sigma > 0 ? std::max(1, int(std::lround(sigma * 0.87))) : 0;
  const double shift = std::max(std::abs(look.offset.x()), std::abs(look.offset.y()));
  // For a corner of 10, a blur radius of 5 and an offset of (0, 2) this is 10 + 6 + 2 + 2 = 20, so
  // the smallest body is 41 on a side.
  return int(std::ceil(cornerRadius)) + 3 * boxRadius + 2 + int(std::ceil(shift));
}

}  // namespace

CardFrame::ShadowTile CardFrame::shadowTile(QSize size, double radius, const CardShadowLook& look, QPoint* topLeft) {
  const int half = shadowTileHalf(radius, look);
  const int side = 2 * half + 1;
  // One short side is enough to rule out the tile, as its fixed corner parts would overlap there.
  if (size.width() < side || size.height() < side) {
    return ShadowTile{shadowImage(size, radius, look, topLeft), QPoint(-1, -1)};
  }
  // Every body at least as large shares the shadow of the smallest one;
  // its middle row and column are those of the body's middle.
  return ShadowTile{shadowImage(QSize(side, side), radius, look, topLeft), QPoint(half, half) - shadowOrigin(look)};
}

QImage CardFrame::shadowImage(QSize size, double radius, const CardShadowLook& look, QPoint* topLeft) {
  const int margin = shadowMargin(look);
  const QPoint origin = shadowOrigin(look);
  // Set before the cache is consulted, so a hit reports the offset too.
  if (topLeft) *topLeft = origin;
  // Shared by all cards and unlocked, so callers have to stay on one thread.
  static QHash<QString, QImage> cache;
  const QString key = QStringLiteral("%1x%2/%3/%4/%5,%6/%7")
                          .arg(size.width())
                          .arg(size.height())
                          .arg(radius)
                          .arg(look.radius)
                          .arg(look.offset.x())
                          .arg(look.offset.y())
                          .arg(look.colour.name(QColor::HexArgb));
  if (auto found = cache.find(key); found != cache.end()) return *found;
  // Bounds the memory that bodies too small for a tile can take up, one entry per size. Images
  // handed out earlier stay valid, because QImage shares its data by reference count.
  if (cache.size() > 256) cache.clear();

  QImage mask(size.width() + 2 * margin, size.height() + 2 * margin, QImage::Format_Alpha8);
  mask.fill(0);
  {
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing);
    // Moves the body inside the picture so that the margin surrounds it: (0, 2) less (-9, -7) is
    // (9, 9).
    const QPointF shift = look.offset - QPointF(origin);
    p.fillPath(roundedPath(QRectF(shift, QSizeF(size)), radius), Qt::black);
  }
  blurAlpha(mask, look.radius / 2.0);
  QImage image(mask.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.drawImage(0, 0, mask);
    // Keeps the blurred alpha and takes the colour from the fill, so a translucent shadow colour
    // scales the mask further down.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), look.colour);
  }
  return *cache.insert(key, image);
}

CardFrame::CardFrame(QWidget* parent) : QWidget(parent), outline_(white(0.08)), shadow_{black(0.24), 5, {0, 2}} {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

CardFrame::~CardFrame() {
  if (collector_) collector_->untrack(this);
  // The shadow is the host's child, not the card's, so it would outlive the card. The QPointer is
  // null if the host has already deleted it.
  delete shadowWidget_;
}

void CardFrame::setCornerRadius(double radius) {
  radius_ = radius;
  placeShadow();
  update();
}

void CardFrame::setOutline(const QColor& colour, double width) {
  if (colour == outline_ && width == outlineWidth_) return;
  outline_ = colour;
  outlineWidth_ = width;
  update();
}

void CardFrame::setShadow(const CardShadowLook& look) {
  if (look == shadow_) return;
  shadow_ = look;
  // The body doesn't depend on the shadow, so the card itself needs no repaint.
  placeShadow();
}

void CardFrame::addBand(QWidget* row, const QColor& colour) {
  bands_.push_back({row, colour});
  update();
}

void CardFrame::reportFrame(LayoutGeometryCollector* collector, const std::string& nodeId) {
  // A card reports to one collector at a time; passing null ends the reporting.
  if (collector_ && collector_ != collector) collector_->untrack(this);
  collector_ = collector;
  if (collector_) collector_->trackNodeFrame(this, nodeId);
}

bool CardFrame::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
    case QEvent::ZOrderChange:
      placeShadow();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void CardFrame::placeShadow() {
  QWidget* host = parentWidget();
  if (!host) {
    // Deleting through the QPointer also nulls it, which the checks below rely on to make a new
    // widget under a new host.
    delete shadowWidget_;
    return;
  }
  if (shadowWidget_ && shadowWidget_->parentWidget() != host) delete shadowWidget_;
  if (!shadowWidget_) shadowWidget_ = new CardShadowWidget(host);
  // isVisibleTo() stays true while only the host is hidden, so the shadow is placed beforehand and
  // appears together with the host.
  if (!isVisible() && !isVisibleTo(host)) {
    shadowWidget_->hide();
    return;
  }
  QPoint topLeft;
  const ShadowTile tile = shadowTile(size(), radius_, shadow_, &topLeft);
  const int margin = shadowMargin(shadow_);
  // Card and shadow are siblings, so pos() is valid for both. The added margins give the size a
  // whole shadow picture of this body would have.
  shadowWidget_->setGeometry(QRect(pos() + topLeft, size() + QSize(2 * margin, 2 * margin)));
  shadowWidget_->setTile(tile);
  shadowWidget_->stackUnder(this);
  shadowWidget_->setVisible(isVisibleTo(host));
}

void CardFrame::paintBody(QPainter& p) const {
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF body = QRectF(rect());
  const QPainterPath shape = roundedPath(body, radius_);
  p.fillPath(shape, StudioTheme::cardBg);
  p.save();
  // Bands are plain rectangles; the clip keeps those at the top and bottom inside the rounded
  // corners. The outline comes after the restore so that it lies over them.
  p.setClipPath(shape);
  for (const Band& band : bands_) {
    if (band.row && band.row->isVisible()) p.fillRect(band.row->geometry(), band.colour);
  }
  p.restore();
  if (outlineWidth_ <= 0 || outline_.alpha() == 0) return;
  // A stroke is centred on its path, so the path moves in by half the width to keep the outer half
  // from being cut off at the widget's edge.
  const double inset = outlineWidth_ / 2;
  p.strokePath(roundedPath(body.adjusted(inset, inset, -inset, -inset), std::max(radius_ - inset, 0.0)),
               QPen(outline_, outlineWidth_));
}

void CardFrame::paintEvent(QPaintEvent* event) {
  // The body is drawn once into a picture for its size, bands and outline:
  // a card repaints small parts of itself often (meters, wires passing over
  // it, a drag), and the clipped rounded shape is costly to draw each time.
  BodyKey key{size(), devicePixelRatioF(), radius_, outline_, outlineWidth_, {}};
  for (const Band& band : bands_) {
    // Bands are recorded as they lie now, so a row that moves, hides or is deleted changes the key
    // without any call to the card.
    if (band.row && band.row->isVisible()) key.bands.emplace_back(band.row->geometry(), band.colour);
  }
  if (body_.isNull() || !(key == bodyKey_)) {
    body_ = QPixmap((QSizeF(size()) * key.dpr).toSize());
    body_.setDevicePixelRatio(key.dpr);
    body_.fill(Qt::transparent);
    QPainter bp(&body_);
    paintBody(bp);
    bodyKey_ = std::move(key);
  }
  QPainter p(this);
  const qreal dpr = body_.devicePixelRatio();
  for (const QRect& r : event->region()) {
    // The source rectangle counts the picture's own pixels, hence the scaling: at a ratio of 2, a
    // 30 by 5 area at (10, 20) comes from 60 by 10 at (20, 40).
    p.drawPixmap(r, body_, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toRect());
  }
}

}  // namespace tandrel
