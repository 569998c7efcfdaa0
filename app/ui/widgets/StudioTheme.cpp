/*
 * Builds the palette and the colour helpers on QColor::fromRgbF(), narrowing each double to float.
 * The palette constants are computed at start-up by calls to srgb() and grey(), so a static object
 * in another source file must not read them in its own initialiser.
 */
#include "widgets/StudioTheme.h"

namespace tandrel {

QColor grey(double g, double alpha) { return QColor::fromRgbF(float(g), float(g), float(g), float(alpha)); }
QColor white(double alpha) { return QColor::fromRgbF(1.f, 1.f, 1.f, float(alpha)); }
QColor black(double alpha) { return QColor::fromRgbF(0.f, 0.f, 0.f, float(alpha)); }
QColor srgb(double r, double g, double b, double alpha) {
  return QColor::fromRgbF(float(r), float(g), float(b), float(alpha));
}
QColor withAlpha(const QColor& colour, double alpha) {
  QColor c = colour;
  // Multiplies instead of replacing: 0.5 on a colour of opacity 0.5 gives 0.25.
  c.setAlphaF(float(colour.alphaF() * alpha));
  return c;
}

const QColor StudioTheme::canvasBg = srgb(0.078, 0.078, 0.086);
const QColor StudioTheme::chromeBg = srgb(0.106, 0.106, 0.118);
const QColor StudioTheme::laneBg = srgb(0.098, 0.098, 0.110);
const QColor StudioTheme::cardBg = srgb(0.137, 0.137, 0.153);
const QColor StudioTheme::cardHeaderBg = srgb(0.165, 0.165, 0.184);
const QColor StudioTheme::sourceAccent = srgb(0.349, 0.678, 0.980);
const QColor StudioTheme::vstAccent = srgb(0.596, 0.549, 0.949);
const QColor StudioTheme::mixerAccent = srgb(0.945, 0.620, 0.275);
const QColor StudioTheme::virtualOutAccent = srgb(0.235, 0.769, 0.600);
const QColor StudioTheme::physicalOutAccent = srgb(0.510, 0.698, 0.910);
const QColor StudioTheme::selectionTint = grey(0.2);

}  // namespace tandrel
