// The interface's two typefaces, loaded from the installed font files so the
// application (and every screenshot test) renders the same on every machine:
// Inter as the system font and JetBrains Mono as its monospaced design.
//
// Sizes are logical pixels (the views' points), fractional sizes included.
#pragma once

#include <QFont>

namespace tandrel {

// Registers the font files with the application (once; later calls only
// report the outcome) and makes Inter the application's default font.
// Returns true when both families are available. Needs a QGuiApplication.
bool loadStudioFonts();

// The system font of `px` logical pixels at the given weight.
QFont studioFont(qreal px, QFont::Weight weight = QFont::Normal);
// Its monospaced design.
QFont studioMonoFont(qreal px, QFont::Weight weight = QFont::Normal);

}  // namespace tandrel
