/*
 * Moves editor work onto the application's thread and turns an editor window into a small PNG. An
 * open request is marked in the state, then run at once or queued with a weak token; dropping the
 * state's strong token cancels what is still queued. Captures take pixels from the X server, crop
 * and scale them, and fall back to Qt's own drawing. The window belongs to the main thread, while
 * the token and the stored thumbnail have a mutex each.
 */
#include "Editor/EditorSupport.h"

#include <QApplication>
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "Editor/X11Access.h"

namespace qev {
namespace editor {

bool WindowSystemAvailable() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

bool OnMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void PostToMain(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void RunOnMainAndWait(const std::function<void()>& work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // A blocking queued call to the caller's own thread would deadlock, so the main thread runs the
  // work directly.
  if (OnMainThread()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(app, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

void InstallXErrorHandler() { x11::InstallErrorHandler(); }
int XErrorsIgnored() { return x11::ErrorsIgnored(); }

namespace {
int RoundHalfAway(double value) { return static_cast<int>(std::lround(value)); }
}  // namespace

Size ThumbnailSize(double w, double h) {
  // Takes the tightest limit: 1000 x 700 gives a scale of 0.3 and 300 x 210. The minimums apply to
  // each side alone, so 1000 x 50 becomes 340 x 40 and loses its proportions. Both sides must be
  // above zero.
  const double s = std::min({210.0 / h, 340.0 / w, 1.0});
  return {std::max(RoundHalfAway(w * s), 64), std::max(RoundHalfAway(h * s), 40)};
}

Crop ContentCrop(int imageW, int imageH, double frameW, double frameH, double w, double h) {
  // With a 1600 x 1260 picture of an 800 x 630 frame and 800 x 600 content, the scale is 2, so 60
  // rows are cut and 1600 x 1200 remain.
  const double sx = frameW > 0 ? imageW / frameW : 1.0;
  const double sy = frameH > 0 ? imageH / frameH : 1.0;
  const int width = std::min(imageW, RoundHalfAway(w * sx));
  const int top = RoundHalfAway(std::max(frameH - h, 0.0) * sy);
  // A cut that would swallow the picture is dropped and the full height kept.
  const int height = top >= imageH ? imageH : imageH - top;
  if (width < 10 || height < 10) return {0, 0, 0};
  return {top >= imageH ? 0 : top, width, height};
}

// --- editor state -------------------------------------------------------------

EditorState::EditorState() : token_(std::make_shared<const bool>(true)) {}

std::weak_ptr<const bool> EditorState::token() const {
  std::lock_guard<std::mutex> guard(tokenMutex_);
  return token_;
}

void EditorState::invalidate() {
  std::lock_guard<std::mutex> guard(tokenMutex_);
  // The state holds the only strong reference, so replacing it expires the tokens handed out
  // before, while work queued afterwards gets a live one.
  token_ = std::make_shared<const bool>(true);
}

void EditorState::captureThumbnail() {
  // Drawing a widget may deliver its pending resize events, which capture
  // again: one capture at a time.
  static bool capturing = false;
  // The flag is shared by all instances; a plain bool will do because captures stay on the main
  // thread.
  if (!window || capturing) return;
  capturing = true;
  std::vector<uint8_t> png = CaptureWindowThumbnailPNG(window);
  capturing = false;
  if (png.empty()) return;
  // Locked only after the slow capture, so readers on other threads wait just for the move.
  std::lock_guard<std::mutex> guard(thumbnailMutex_);
  lastThumbnailPNG_ = std::move(png);
}

void EditorState::scheduleCaptures() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  for (int ms : {350, 950, 2000}) {
    QTimer::singleShot(ms, app, [this, token = token()] {
      // Checked before the state is touched: its destruction releases the token too, and the
      // captured pointer would then dangle.
      if (token.expired()) return;
      captureThumbnail();
    });
  }
}

std::vector<uint8_t> EditorState::thumbnail() const {
  std::lock_guard<std::mutex> guard(thumbnailMutex_);
  return lastThumbnailPNG_;
}

// --- windows ------------------------------------------------------------------

QWidget* CreateEditorWindow(const QString& title, int width, int height, bool resizable) {
  auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                          Qt::WindowMinimizeButtonHint |
                                          (resizable ? Qt::WindowMaximizeButtonHint : Qt::WindowFlags()));
  window->setWindowTitle(title);
  // Closing only hides the window, and it has no parent, so the caller has to delete it.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  if (resizable) {
    window->resize(width, height);
  } else {
    window->setFixedSize(width, height);
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window->move(area.center() - QPoint(width / 2, height / 2));
  } else {
    window->move(220, 220);
  }
  return window;
}

void BringToFront(QWidget* window) {
  if (!window) return;
  window->show();
  window->raise();
  window->activateWindow();
}

void OpenEditorOnMain(EditorState& state, std::function<void()> open) {
  if (!WindowSystemAvailable()) return;
  // Set before anything is queued, so a later unload knows main-thread work may be pending.
  state.used.store(true);
  if (OnMainThread()) {
    open();
    return;
  }
  PostToMain([token = state.token(), open = std::move(open)] {
    if (token.expired()) return;
    open();
  });
}

}  // namespace editor

// --- thumbnails -----------------------------------------------------------------

std::vector<uint8_t> CaptureWindowThumbnailPNG(QWidget* window) {
  if (!window) return {};
  const double w = window->width();
  const double h = window->height();
  if (w < 10 || h < 10) return {};

  // The window's own pixels: the X server's picture of the client window,
  // which holds no title bar, so its frame is its content.
  QImage picture;
  // Only a window the server has shown holds pixels worth reading; one
  // closed right after opening is drawn by Qt instead.
  QWindow* handle = window->windowHandle();
  if (window->isVisible() && handle && handle->isExposed()) {
    // Our own widgets are drawn and on the server before their pixels are
    // read; an embedded editor window draws itself.
    window->repaint();
    QImage shot;
    if (editor::x11::CaptureWindow(window->winId(), &shot)) {
      // The picture is in device pixels; dividing by the ratio gives the frame in the same points
      // as w and h.
      const double dpr = window->devicePixelRatioF();
      const editor::Crop crop = editor::ContentCrop(shot.width(), shot.height(), shot.width() / dpr,
                                                    shot.height() / dpr, w, h);
      if (crop.width > 0) picture = shot.copy(0, crop.top, crop.width, crop.height);
    }
  }
  // Fallback: the widget drawn by Qt.
  if (picture.isNull()) {
    picture = window->grab().toImage();
    if (picture.isNull()) return {};
  }

  const editor::Size size = editor::ThumbnailSize(w, h);
  QImage thumb(size.width, size.height, QImage::Format_ARGB32);
  thumb.fill(Qt::transparent);
  {
    // The enclosing block ends the painter before the image is saved.
    QPainter painter(&thumb);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRect(0, 0, size.width, size.height), picture.convertToFormat(QImage::Format_ARGB32));
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!thumb.save(&buffer, "PNG")) return {};
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace qev
