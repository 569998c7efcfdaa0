#include "ShellStyle.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QStyleFactory>

namespace tandrel::shellstyle {
namespace {

qreal pointSizeForPixels(qreal px) {
  qreal dpi = 96.0;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    if (screen->logicalDotsPerInchY() > 0) dpi = screen->logicalDotsPerInchY();
  }
  return px * 72.0 / dpi;
}

QFont makeFont(const QString& family, qreal px, QFont::Weight weight) {
  QFont f(family);
  f.setPointSizeF(pointSizeForPixels(px));
  f.setWeight(weight);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

QString rgba(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(c.alpha());
}

QPushButton* styledButton(const QString& title, const QColor& fill, const QColor& pressed) {
  QString text = title;
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));  // a literal "&", no mnemonic
  auto* button = new QPushButton(text);
  button->setFont(font(13));
  button->setAutoDefault(false);
  button->setCursor(Qt::ArrowCursor);
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                       " border-radius: 5px; padding: 3px 11px; min-height: 16px; }"
                                       "QPushButton:pressed { background: %2; }"
                                       "QPushButton:focus { outline: none; }")
                            .arg(rgba(fill), rgba(pressed)));
  return button;
}

}  // namespace

QColor srgb(double r, double g, double b, double alpha) {
  return QColor::fromRgbF(float(r), float(g), float(b), float(alpha));
}
QColor grey(double g) { return srgb(g, g, g); }
QColor white(double alpha) { return srgb(1, 1, 1, alpha); }
QColor black(double alpha) { return srgb(0, 0, 0, alpha); }

QColor canvasBg() { return srgb(0.078, 0.078, 0.086); }
QColor chromeBg() { return srgb(0.106, 0.106, 0.118); }
QColor laneBg() { return srgb(0.098, 0.098, 0.110); }
QColor cardBg() { return srgb(0.137, 0.137, 0.153); }
QColor sourceAccent() { return srgb(0.349, 0.678, 0.980); }
QColor vstAccent() { return srgb(0.596, 0.549, 0.949); }
QColor virtualOutAccent() { return srgb(0.235, 0.769, 0.600); }
QColor physicalOutAccent() { return srgb(0.510, 0.698, 0.910); }

QFont font(qreal px, QFont::Weight weight) { return makeFont(QStringLiteral("Inter"), px, weight); }

QFont monoFont(qreal px, QFont::Weight weight) {
  QFont f = makeFont(QStringLiteral("JetBrains Mono"), px, weight);
  f.setStyleHint(QFont::Monospace);
  return f;
}

void applySheetLook(QWidget* sheet, const QColor& background) {
  static QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
  if (fusion) sheet->setStyle(fusion);
  QPalette palette = sheet->palette();
  palette.setColor(QPalette::Window, background);
  palette.setColor(QPalette::Base, background);
  palette.setColor(QPalette::WindowText, Qt::white);
  palette.setColor(QPalette::Text, Qt::white);
  palette.setColor(QPalette::ButtonText, Qt::white);
  palette.setColor(QPalette::Button, grey(0.22));
  palette.setColor(QPalette::Highlight, sourceAccent());
  sheet->setPalette(palette);
  sheet->setAutoFillBackground(true);
  sheet->setFont(font(13));
}

QScrollArea* scrollArea(QWidget* content, const QColor& background) {
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  QPalette palette = area->palette();
  palette.setColor(QPalette::Window, background);
  palette.setColor(QPalette::Base, background);
  area->setPalette(palette);
  area->viewport()->setAutoFillBackground(true);
  area->viewport()->setPalette(palette);
  content->setAutoFillBackground(false);
  area->setWidget(content);
  area->verticalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical { background: transparent; width: 11px; margin: 0; }"
      "QScrollBar::handle:vertical { background: rgba(255,255,255,70); border-radius: 3px;"
      " min-height: 30px; margin: 2px 3px 2px 2px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
  return area;
}

QLabel* label(const QString& text, const QFont& f, const QColor& colour, bool wrap) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(f);
  QPalette palette = l->palette();
  palette.setColor(QPalette::WindowText, colour);
  l->setPalette(palette);
  l->setWordWrap(wrap);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  return l;
}

QPushButton* prominentButton(const QString& title, const QColor& accent) {
  return styledButton(title, accent, accent.darker(125));
}

QPushButton* borderedButton(const QString& title) {
  return styledButton(title, white(0.16), white(0.26));
}

RoundedPanel::RoundedPanel(qreal radius, QColor fill, QColor stroke, qreal strokeWidth, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(fill), stroke_(stroke), strokeWidth_(strokeWidth) {}

void RoundedPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal inset = strokeWidth_ / 2;
  const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  QPainterPath path;
  path.addRoundedRect(box, radius_, radius_);
  painter.fillPath(path, fill_);
  if (strokeWidth_ > 0) {
    painter.setPen(QPen(stroke_, strokeWidth_));
    painter.drawPath(path);
  }
}

Band::Band(QColor colour, int height, QWidget* parent) : QWidget(parent), colour_(colour) {
  if (height > 0) setFixedHeight(height);
}

void Band::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), colour_);
}

Dot::Dot(qreal diameter, QColor colour, QWidget* parent)
    : QWidget(parent), diameter_(diameter), colour_(colour) {
  const int side = qCeil(diameter);
  setFixedSize(side, side);
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour_);
  const QPointF centre = QRectF(rect()).center();
  painter.drawEllipse(centre, diameter_ / 2, diameter_ / 2);
}

}  // namespace tandrel::shellstyle
