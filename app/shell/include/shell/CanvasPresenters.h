// The canvas's sheets, popovers and banner made from the pickers, the
// settings sheet and the help guide, each bound to a presentation flag of
// its own that closes it.
#pragma once

#include "canvas/CanvasChrome.h"  // completes the canvas's popover type
#include "canvas/TandrelCanvasView.h"

namespace tandrel {

class RouterViewModel;
class UpdateChecker;

canvas::CanvasPresenters applicationPresenters(RouterViewModel& vm, UpdateChecker& updater);

}  // namespace tandrel
