#pragma once
// The few X11 calls the editor windows need, looked up in the X11 client
// library once per process at run time (none of them exist when the
// application does not run on X11).

#include <QImage>

namespace qev::editor::x11 {

// The pixels of an X window (with the windows embedded in it) from the
// application's X connection; false when there is no X11, the window is not
// viewable or the picture has an unknown layout.
bool CaptureWindow(unsigned long window, QImage* out);
// See EditorSupport.h.
void InstallErrorHandler();
int ErrorsIgnored();

}  // namespace qev::editor::x11
