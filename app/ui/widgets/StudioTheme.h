// The colour palette of the whole user interface, and small helpers for the
// greys and translucent whites and blacks the views are drawn with. Every
// colour is an sRGB colour.
#pragma once

#include <QColor>

namespace tandrel {

struct StudioTheme {
  StudioTheme() = delete;

  static const QColor canvasBg;           // canvas page, full-page sheets
  static const QColor chromeBg;           // title bar, sidebar, popovers, sheet panels
  static const QColor laneBg;             // lanes of the Basic layout
  static const QColor cardBg;             // card bodies
  static const QColor cardHeaderBg;       // header strip of every node card
  static const QColor sourceAccent;       // sources; the general accent
  static const QColor vstAccent;          // plug-in nodes
  static const QColor mixerAccent;        // mixers
  static const QColor virtualOutAccent;   // the virtual output
  static const QColor physicalOutAccent;  // physical outputs
  static const QColor selectionTint;      // selected sidebar row (opaque grey)
};

// Opaque (or translucent) grey of level g in 0...1.
QColor grey(double g, double alpha = 1.0);
// Pure white or black at the given opacity.
QColor white(double alpha);
QColor black(double alpha);
// An sRGB colour from components in 0...1.
QColor srgb(double r, double g, double b, double alpha = 1.0);
// The colour at the given opacity (multiplying any opacity it has).
QColor withAlpha(const QColor& colour, double alpha);

}  // namespace tandrel
