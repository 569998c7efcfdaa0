// Effects with editors: views embedded as X11 child windows that paint a
// known colour (the X server fills their background), of a fixed size, too
// small, resizable, using the host's run loop, provoking an X protocol
// error, or refusing X11 altogether.
#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>

#include "TestPluginKit.h"

namespace {
using namespace tandrel_test;

// Each kind changes one behaviour of TestView: Small its starting size, Resizable the answer of
// canResize, RunLoop and XError what attached does at its end, RefusesX11 the platform answer.
// Fixed takes the defaults throughout.
enum class Kind { Fixed, Small, Resizable, RunLoop, XError, RefusesX11 };

class TestView;
// The view constructed last, held without a reference. RequestResize reads it, and a view takes
// itself out on its final release.
std::atomic<TestView*> gLatestView{nullptr};

class TestView final : public IPlugView, public Linux::ITimerHandler, public Linux::IEventHandler {
 public:
  explicit TestView(Kind kind) : kind_(kind) {
    if (kind == Kind::Small) {
      width_ = 100;
      height_ = 50;
    }
    gLatestView.store(this);
  }

  // The three base interfaces each carry an FUnknown. A request for FUnknown is answered through
  // IPlugView whichever interface it came by, since callers compare that pointer to tell whether
  // two interfaces are the same object.
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPlugView::iid)) {
      *obj = static_cast<IPlugView*>(this);
    } else if (FUnknownPrivate::iidEqual(iid, Linux::ITimerHandler::iid)) {
      *obj = static_cast<Linux::ITimerHandler*>(this);
    } else if (FUnknownPrivate::iidEqual(iid, Linux::IEventHandler::iid)) {
      *obj = static_cast<Linux::IEventHandler*>(this);
    } else {
      *obj = nullptr;
      return kNoInterface;
    }
    addRef();
    return kResultOk;
  }
  uint32 PLUGIN_API addRef() override { return ++refCount_; }
  uint32 PLUGIN_API release() override {
    const uint32 left = --refCount_;
    if (left == 0) {
      TestView* self = this;
      // Clears the global only while it still names this view: when view B was made after A,
      // releasing A leaves B in place. The local copy is needed because a failed exchange writes
      // the current value into its first argument.
      gLatestView.compare_exchange_strong(self, nullptr);
      delete this;
    }
    return left;
  }

  tresult PLUGIN_API isPlatformTypeSupported(FIDString type) override {
    if (kind_ == Kind::RefusesX11) return kResultFalse;
    return FIDStringsEqual(type, kPlatformTypeX11EmbedWindowID) ? kResultTrue : kResultFalse;
  }
  tresult PLUGIN_API attached(void* parent, FIDString type) override {
    if (!FIDStringsEqual(type, kPlatformTypeX11EmbedWindowID) || !parent) return kResultFalse;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return kResultFalse;
    // The parent pointer carries an X window number, not an address. The paint colour is passed as
    // the background pixel, so the server fills the window without any drawing here; the value
    // reads as 0xRRGGBB on a true-colour visual with that layout.
    window_ = XCreateSimpleWindow(display_, static_cast<Window>(reinterpret_cast<uintptr_t>(parent)), 0, 0,
                                  static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0, 0, kEditorPaint);
    XSelectInput(display_, window_, ExposureMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    // Xlib buffers requests; without a flush the window might not appear until something else is
    // sent on this connection.
    XFlush(display_);
    // The run loop is reached through the frame, so setFrame must come before attached for this
    // kind to register anything.
    if (kind_ == Kind::RunLoop && frame_) {
      Linux::IRunLoop* loop = nullptr;
      if (frame_->queryInterface(Linux::IRunLoop::iid, reinterpret_cast<void**>(&loop)) == kResultOk && loop) {
        runLoop_ = loop;  // keeps the reference queryInterface added
        runLoop_->registerTimer(this, 10);
        runLoop_->registerEventHandler(this, ConnectionNumber(display_));
      }
    }
    if (kind_ == Kind::XError) {
      // A window that does not exist: the server answers with BadWindow,
      // which Xlib's default handler would turn into the end of the process.
      XMapWindow(display_, static_cast<Window>(0x3FFFFFF));
      // Waits for the server's answer, so the error arrives during attached and not at some later
      // Xlib call.
      XSync(display_, False);
    }
    Probe().viewsAttached++;
    return kResultOk;
  }
  tresult PLUGIN_API removed() override {
    // The handlers are unregistered before the display is closed, because the loop watches the
    // connection's file descriptor and onFDIsSet uses the display.
    if (runLoop_) {
      runLoop_->unregisterTimer(this);
      runLoop_->unregisterEventHandler(this);
      runLoop_->release();
      runLoop_ = nullptr;
    }
    if (display_) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
      display_ = nullptr;
    }
    Probe().viewsAttached--;
    return kResultOk;
  }
  tresult PLUGIN_API onWheel(float) override { return kResultFalse; }
  tresult PLUGIN_API onKeyDown(char16, int16, int16) override { return kResultFalse; }
  tresult PLUGIN_API onKeyUp(char16, int16, int16) override { return kResultFalse; }
  tresult PLUGIN_API getSize(ViewRect* size) override {
    if (!size) return kInvalidArgument;
    *size = ViewRect(0, 0, width_, height_);
    return kResultOk;
  }
  tresult PLUGIN_API onSize(ViewRect* newSize) override {
    if (!newSize) return kInvalidArgument;
    Probe().lastOnSizeWidth = newSize->getWidth();
    Probe().lastOnSizeHeight = newSize->getHeight();
    width_ = newSize->getWidth();
    height_ = newSize->getHeight();
    if (display_) {
      // X refuses a window with a zero side, so the window is kept at 1 or more while getSize
      // still reports what the host gave: 0 by 80 makes a window of 1 by 80.
      XResizeWindow(display_, window_, static_cast<unsigned>(width_ > 0 ? width_ : 1),
                    static_cast<unsigned>(height_ > 0 ? height_ : 1));
      XFlush(display_);
    }
    return kResultOk;
  }
  tresult PLUGIN_API onFocus(TBool) override { return kResultOk; }
  tresult PLUGIN_API setFrame(IPlugFrame* frame) override {
    frame_ = frame;
    return kResultOk;
  }
  tresult PLUGIN_API canResize() override { return kind_ == Kind::Resizable ? kResultTrue : kResultFalse; }
  tresult PLUGIN_API checkSizeConstraint(ViewRect*) override { return kResultTrue; }

  // ITimerHandler / IEventHandler
  void PLUGIN_API onTimer() override { Probe().timerCalls++; }
  void PLUGIN_API onFDIsSet(Linux::FileDescriptor) override {
    Probe().eventCalls++;
    // Empties the queue, since events Xlib has already read no longer make the descriptor
    // readable. They are thrown away because the server does the painting.
    while (display_ && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  // Asks the host and records its answer; width_ and height_ change only when the host calls
  // onSize. With no frame the result is -2.
  void requestResize(int32 width, int32 height) {
    ViewRect rect(0, 0, width, height);
    Probe().lastResizeResult = frame_ ? frame_->resizeView(this, &rect) : -2;
  }

 private:
  // Private, so a view can be destroyed only through release.
  ~TestView() = default;

  // Starts at one: that reference belongs to the caller of MakeView.
  std::atomic<uint32> refCount_{1};
  Kind kind_;
  int32 width_ = kEditorWidth;
  int32 height_ = kEditorHeight;
  IPlugFrame* frame_ = nullptr;
  Linux::IRunLoop* runLoop_ = nullptr;
  Display* display_ = nullptr;
  Window window_ = 0;
};

// The kind is a template argument so that each instance is a plain function without parameters,
// the form WithEditor takes.
template <Kind kind>
IPlugView* MakeView() {
  return new TestView(kind);
}

void RequestResize(int32_t width, int32_t height) {
  if (TestView* view = gLatestView.load()) view->requestResize(width, height);
}

EffectConfig WithEditor(IPlugView* (*make)()) {
  EffectConfig config;
  config.role = EffectConfig::Role::SingleComponent;
  config.makeView = make;
  return config;
}

IPluginFactory* MakeEditorFactory() {
  // Set here and not in TandrelTest_probe, which leaves this pointer alone.
  Probe().requestResize = RequestResize;
  // Two classes the factory describes only in the older forms: the host
  // falls back from the Unicode form to the second and the first.
  ClassEntry fixed = Effect(kEditorFixedId, "Editor Fixed", "Fx", WithEditor(MakeView<Kind::Fixed>));
  fixed.richestInfo = 2;
  ClassEntry small = Effect(kEditorSmallId, "Editor Small", "Fx", WithEditor(MakeView<Kind::Small>));
  // With 1, both getClassInfoUnicode and getClassInfo2 answer kNotImplemented; with 2, as for the
  // fixed editor, only the Unicode form does.
  small.richestInfo = 1;
  return MakeFactory(3, kTestVendor,
                     {fixed,
                      small,
                      Effect(kEditorResizableId, "Editor Resizable", "Fx", WithEditor(MakeView<Kind::Resizable>)),
                      Effect(kEditorRunLoopId, "Editor Run Loop", "Fx", WithEditor(MakeView<Kind::RunLoop>)),
                      Effect(kEditorXErrorId, "Editor X Error", "Fx", WithEditor(MakeView<Kind::XError>)),
                      Effect(kEditorRefusesX11Id, "Editor Refuses X11", "Fx", WithEditor(MakeView<Kind::RefusesX11>))});
}
}  // namespace

TANDREL_TEST_MODULE(MakeEditorFactory)
