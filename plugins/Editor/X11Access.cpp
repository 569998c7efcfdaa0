/*
 * Reads a window's pixels through Xlib, loaded at run time, and keeps X protocol errors from
 * ending the process. A capture takes the function table and Qt's own display connection, makes
 * sure the error handler is in place, then checks the window and copies its image. Where a step
 * fails it returns false, and the caller can draw the window another way.
 */
#include "Editor/X11Access.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qev::editor::x11 {
namespace {

using GetImageFn = XImage* (*)(Display*, Drawable, int, int, unsigned int, unsigned int, unsigned long, int);
using GetAttributesFn = Status (*)(Display*, Window, XWindowAttributes*);
using SetErrorHandlerFn = XErrorHandler (*)(XErrorHandler);
using GetErrorTextFn = int (*)(Display*, int, char*, int);

struct Api {
  GetImageFn getImage = nullptr;
  GetAttributesFn getAttributes = nullptr;
  SetErrorHandlerFn setErrorHandler = nullptr;
  GetErrorTextFn getErrorText = nullptr;
  bool complete() const { return getImage && getAttributes && setErrorHandler && getErrorText; }
};

// Looked up once per process; a process without the X11 client library
// gets an incomplete table and captures through Qt instead.
const Api& Functions() {
  static const Api api = [] {
    Api result;
    // The handle is not closed, since the pointers taken from it stay in use for the life of the
    // process.
    void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!library) return result;
    result.getImage = reinterpret_cast<GetImageFn>(dlsym(library, "XGetImage"));
    result.getAttributes = reinterpret_cast<GetAttributesFn>(dlsym(library, "XGetWindowAttributes"));
    result.setErrorHandler = reinterpret_cast<SetErrorHandlerFn>(dlsym(library, "XSetErrorHandler"));
    result.getErrorText = reinterpret_cast<GetErrorTextFn>(dlsym(library, "XGetErrorText"));
    return result;
  }();
  return api;
}

Display* AppDisplay() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return nullptr;
  // Null on platforms other than X11, such as Wayland; the connection belongs to Qt and is not
  // closed here.
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->display() : nullptr;
}

std::atomic<int> gErrors{0};

int IgnoreError(Display* display, XErrorEvent* event) {
  gErrors.fetch_add(1);
  char text[128] = {};
  // The table is complete here, as the handler is installed only on that condition. Looking up the
  // text sends no request to the server, which Xlib forbids inside an error handler.
  Functions().getErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "tandrel: X protocol error ignored (%s, request %d.%d, resource 0x%lx)\n", text,
               event->request_code, event->minor_code, event->resourceid);
  return 0;
}

}  // namespace

void InstallErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Api& api = Functions();
    if (api.complete()) api.setErrorHandler(IgnoreError);
  });
}

int ErrorsIgnored() { return gErrors.load(); }

bool CaptureWindow(unsigned long window, QImage* out) {
  const Api& api = Functions();
  Display* display = AppDisplay();
  if (!api.complete() || !display || window == 0) return false;
  InstallErrorHandler();  // a window that went away must not end the process
  XWindowAttributes attributes{};
  // Asking for the image of an unmapped window is a protocol error, so only a viewable one goes
  // on.
  if (!api.getAttributes(display, window, &attributes) || attributes.map_state != IsViewable ||
      attributes.width < 1 || attributes.height < 1) {
    return false;
  }
  XImage* image = api.getImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                               static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return false;
  // This is the layout of Format_RGB32 with blue in the lowest byte, so rows can be copied
  // unchanged; other layouts are refused.
  bool ok = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
            image->blue_mask == 0xFF && image->byte_order == LSBFirst;
  if (ok) {
    QImage picture(image->width, image->height, QImage::Format_RGB32);
    for (int y = 0; y < image->height; ++y) {
      // Copied row by row, as the two images may pad their lines differently; a row 100 pixels
      // wide copies 400 bytes.
      std::memcpy(picture.scanLine(y), image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line,
                  static_cast<std::size_t>(image->width) * 4);
    }
    *out = std::move(picture);
  }
  // Frees the pixel data with the structure, on the refused path as well.
  image->f.destroy_image(image);
  return ok;
}

}  // namespace qev::editor::x11
