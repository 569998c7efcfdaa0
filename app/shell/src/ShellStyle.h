// Small pieces of the shell's sheets on top of the studio widgets' palette,
// fonts and panels: the sheet look, scroll areas, plain-text labels,
// dividers and the two button styles.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include "widgets/StudioControls.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioTheme.h"

namespace tandrel::shellstyle {

// The dark look of a sheet: palette, background and thin scroll bars.
void applySheetLook(QWidget* sheet, const QColor& background);

// A vertical scroll area on `background` whose content fills its width;
// scroll bars are thin translucent handles, shown while content overflows.
QScrollArea* scrollArea(QWidget* content, const QColor& background);

// A plain-text label; `wrap` lets it take as many lines as its text needs.
QLabel* label(const QString& text, const QFont& font, const QColor& colour, bool wrap = false);

// A rounded panel `radius` wide in the corners, filled and outlined.
StudioPanel* panel(qreal radius, const QColor& fill, const QColor& stroke, qreal strokeWidth);

// "Bordered prominent": filled with the accent, white title.
QPushButton* prominentButton(const QString& title, const QColor& accent);
// "Bordered": a light translucent fill.
QPushButton* borderedButton(const QString& title);

// A filled band: the horizontal divider, or a bar's background.
class Band : public QWidget {
 public:
  Band(QColor colour, int height, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
};

}  // namespace tandrel::shellstyle
