// Colours, fonts and small painted pieces of the shell's sheets: the dark
// studio palette, Inter and JetBrains Mono at logical-pixel sizes, rounded
// panels, dividers, dots and the two button styles.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

namespace tandrel::shellstyle {

QColor srgb(double r, double g, double b, double alpha = 1.0);
QColor grey(double g);
QColor white(double alpha);
QColor black(double alpha);

QColor canvasBg();
QColor chromeBg();
QColor laneBg();
QColor cardBg();
QColor sourceAccent();
QColor vstAccent();
QColor virtualOutAccent();
QColor physicalOutAccent();

// Inter (the system font) and JetBrains Mono, `px` logical pixels high.
QFont font(qreal px, QFont::Weight weight = QFont::Normal);
QFont monoFont(qreal px, QFont::Weight weight = QFont::Normal);

// The dark look of a sheet: palette, background and thin scroll bars.
void applySheetLook(QWidget* sheet, const QColor& background);

// A vertical scroll area on `background` whose content fills its width;
// scroll bars are thin translucent handles, shown while content overflows.
QScrollArea* scrollArea(QWidget* content, const QColor& background);

// A plain-text label; `wrap` lets it take as many lines as its text needs.
QLabel* label(const QString& text, const QFont& font, const QColor& colour, bool wrap = false);

// "Bordered prominent": filled with the accent, white title.
QPushButton* prominentButton(const QString& title, const QColor& accent);
// "Bordered": a light translucent fill.
QPushButton* borderedButton(const QString& title);

// A widget filled with a rounded rectangle and stroked with its outline.
class RoundedPanel : public QWidget {
 public:
  RoundedPanel(qreal radius, QColor fill, QColor stroke, qreal strokeWidth, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal radius_;
  QColor fill_;
  QColor stroke_;
  qreal strokeWidth_;
};

// A filled band: the horizontal divider, or a bar's background.
class Band : public QWidget {
 public:
  Band(QColor colour, int height, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
};

// A filled circle `diameter` pixels wide, centred in its box.
class Dot : public QWidget {
 public:
  Dot(qreal diameter, QColor colour, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal diameter_;
  QColor colour_;
};

}  // namespace tandrel::shellstyle
