// The pickers and preset dialogs as the routing canvas presents them: the
// add popovers as the content of its in-window popovers, the plug-in
// browser, the save-preset sheet and the preset wizard as its sheets, and
// the checklist card above the canvas.
#pragma once

#include "canvas/TandrelCanvasView.h"

namespace tandrel {
class RouterViewModel;
}

namespace tandrel::pickers {

// Fills the canvas's presenters of the pickers (those already set are kept).
void installPickers(canvas::CanvasPresenters& presenters, RouterViewModel& vm);

}  // namespace tandrel::pickers
