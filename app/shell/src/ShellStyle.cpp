/*
 * Builds ready-styled widgets for the shell's sheets and gives a sheet its dark palette. The
 * builders return new widgets without a parent, so the caller must put them into a layout or under
 * a parent that will delete them. Both button kinds go through styledButton() and differ in their
 * two fills, and the one state shared between calls is a Fusion style object.
 */
#include "ShellStyle.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QStyleFactory>

namespace tandrel::shellstyle {
namespace {

QString rgba(const QColor& c) {
  // Style sheets read an integer alpha on the same 0 to 255 scale that alpha() returns, so no
  // conversion is needed.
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
  button->setFont(studioFont(13));
  // In a QDialog push buttons are auto-default, so Return could press one of them unasked.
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

void applySheetLook(QWidget* sheet, const QColor& background) {
  // setStyle() does not take ownership, so one style object is shared by the sheets and kept for
  // good. If Fusion cannot be created, the sheet stays with the style it has.
  static QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
  if (fusion) sheet->setStyle(fusion);
  QPalette palette = sheet->palette();
  palette.setColor(QPalette::Window, background);
  palette.setColor(QPalette::Base, background);
  palette.setColor(QPalette::WindowText, Qt::white);
  palette.setColor(QPalette::Text, Qt::white);
  palette.setColor(QPalette::ButtonText, Qt::white);
  palette.setColor(QPalette::Button, grey(0.22));
  palette.setColor(QPalette::Highlight, StudioTheme::sourceAccent);
  sheet->setPalette(palette);
  sheet->setAutoFillBackground(true);
  sheet->setFont(studioFont(13));
}

QScrollArea* scrollArea(QWidget* content, const QColor& background) {
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  // The content is resized to the viewport's width, so there is normally nothing to scroll
  // sideways.
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  QPalette palette = area->palette();
  palette.setColor(QPalette::Window, background);
  palette.setColor(QPalette::Base, background);
  area->setPalette(palette);
  area->viewport()->setAutoFillBackground(true);
  area->viewport()->setPalette(palette);
  content->setAutoFillBackground(false);
  // The area takes ownership of the content here.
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
  // Without this, QLabel guesses the format and would render markup found in the text.
  l->setTextFormat(Qt::PlainText);
  l->setFont(f);
  QPalette palette = l->palette();
  palette.setColor(QPalette::WindowText, colour);
  l->setPalette(palette);
  l->setWordWrap(wrap);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  return l;
}

StudioPanel* panel(qreal radius, const QColor& fill, const QColor& stroke, qreal strokeWidth) {
  auto* p = new StudioPanel(fill, radius);
  p->setOutline(stroke, strokeWidth);
  return p;
}

QPushButton* prominentButton(const QString& title, const QColor& accent) {
  // darker(125) divides the colour's brightness by 1.25, so a value of 200 becomes 160 while
  // pressed.
  return styledButton(title, accent, accent.darker(125));
}

QPushButton* borderedButton(const QString& title) {
  return styledButton(title, white(0.16), white(0.26));
}

Band::Band(QColor colour, int height, QWidget* parent) : QWidget(parent), colour_(colour) {
  // A height of 0 or less leaves the height to the layout.
  if (height > 0) setFixedHeight(height);
}

void Band::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), colour_);
}

}  // namespace tandrel::shellstyle
