#pragma once
// What the editor windows of both plug-in formats share: the main-thread
// rules (windows exist only with a QApplication and are touched only on its
// thread), the lifetime token that queued work checks, and the thumbnail of
// an editor window.

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qev {

// The PNG thumbnail of a window's content, scaled to fit 340 x 210 and at
// least 64 x 40; empty on failure. Main thread only. The window's pixels
// come from the X server when the application runs on X11 (so embedded
// native editor windows are in the picture), else from rendering the widget.
std::vector<uint8_t> CaptureWindowThumbnailPNG(QWidget* window);

namespace editor {

// True when a QApplication exists: editors can be shown.
bool WindowSystemAvailable();
// True on the QApplication's thread.
bool OnMainThread();
// Runs `work` on the main thread later; nothing without an application.
void PostToMain(std::function<void()> work);
// Runs `work` on the main thread and waits for it (at once on the main
// thread); nothing without an application. The caller must not hold a lock
// the main thread may wait for.
void RunOnMainAndWait(const std::function<void()>& work);
// Installs, once per process, an X error handler that reports protocol
// errors instead of ending the process (Xlib's default handler exits; a
// plug-in's editor on its own X connection may cause errors).
void InstallXErrorHandler();
// Protocol errors the handler has seen.
int XErrorsIgnored();

// The thumbnail size for content of w x h: fits 340 x 210 without
// enlarging, at least 64 x 40.
struct Size {
  int width;
  int height;
};
Size ThumbnailSize(double w, double h);
// The area of a captured window picture of imageW x imageH pixels that shows
// the content (w x h points) of a window whose frame is frameW x frameH
// points: the title bar rows at the top are cut off. Empty (0 x 0) when
// less than 10 x 10 pixels remain.
struct Crop {
  int top;
  int width;
  int height;
};
Crop ContentCrop(int imageW, int imageH, double frameW, double frameH, double w, double h);

// The editor state an instance keeps.
class EditorState {
 public:
  EditorState();

  // Work queued for later checks this token: it expires when the instance
  // unloads, so the work then does nothing.
  std::weak_ptr<const bool> token() const;
  // Main thread (or no main-thread work can be pending): let every queued
  // piece of work do nothing from now on.
  void invalidate();

  // Main thread.
  QPointer<QWidget> window;
  std::atomic<bool> windowOpen{false};
  // Set once any editor work was asked for; until then unloading needs no
  // trip to the main thread.
  std::atomic<bool> used{false};

  // Captures the window into the thumbnail; a failed capture keeps the
  // previous one. Main thread.
  void captureThumbnail();
  // Captures 350 ms, 950 ms and 2 s from now, each doing nothing once the
  // token has expired. Main thread.
  void scheduleCaptures();
  // Any thread.
  std::vector<uint8_t> thumbnail() const;

 private:
  mutable std::mutex tokenMutex_;
  std::shared_ptr<const bool> token_;
  mutable std::mutex thumbnailMutex_;
  std::vector<uint8_t> lastThumbnailPNG_;
};

// A top-level editor window: titled, closable, centred on the screen, with
// the given content size; fixed in size unless resizable. Main thread.
QWidget* CreateEditorWindow(const QString& title, int width, int height, bool resizable);
// Shows a window (or brings it forward) and activates it. Main thread.
void BringToFront(QWidget* window);

// Asks for an instance's editor: with a window system, marks `state` used
// and runs `open` on the main thread, at once when called there, else queued
// with the state's token so that it does nothing once the instance unloaded.
void OpenEditorOnMain(EditorState& state, std::function<void()> open);

}  // namespace editor
}  // namespace qev
