// Everything the canvas presents in the application: the settings sheet,
// the help guide and the pickers (popovers, sheets, checklist card).
#pragma once

#include "canvas/CanvasChrome.h"  // completes the canvas's popover type
#include "canvas/TandrelCanvasView.h"

namespace tandrel {

class RouterViewModel;
class UpdateChecker;

canvas::CanvasPresenters applicationPresenters(RouterViewModel& vm, UpdateChecker& updater);

}  // namespace tandrel
