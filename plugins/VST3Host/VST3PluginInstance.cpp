/*
 * Hosts one VST 3 effect. load() picks a class from the bundle and builds its objects, and
 * reconfigure() then activates it for a sample rate and block size. process() runs on the audio
 * thread and only tries processLock, so it skips a block instead of waiting for reconfigure() or
 * unload(). Edits made in the plug-in's editor reach the audio thread through the shared params
 * queue. Window work is sent to the main thread, and unload() closes the editor before it stops
 * and releases the plug-in.
 */
#include "VST3Host/VST3PluginInstance.h"

#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

#include "Editor/EditorSupport.h"
#include "VST3Host/Base64.h"
#include "VST3Host/ComponentHandler.h"
#include "VST3Host/HostContext.h"
#include "VST3Host/HostProcessData.h"
#include "VST3Host/Module.h"
#include "VST3Host/ParameterChanges.h"
#include "VST3Host/PlugProvider.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/vstspeaker.h"
#include "public.sdk/source/common/memorystream.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace qev {
namespace {

// Limits only the counts reported to callers; process() still serves each channel of the main bus.
// With a 40-channel bus 32 are reported, and the channels a caller leaves out get silence or
// scratch memory.
constexpr int32 kMaxReportedChannels = 32;
constexpr double kDefaultSampleRate = 48000.0;
// Smaller block requests are raised to this size.
constexpr int32 kMinBlock = 32;
// Output parameter changes a plug-in may report per block; the host reads
// none of them, but the list must take them without allocating.
constexpr int32 kOutputParameterQueues = 512;
constexpr int32 kOutputPointsPerQueue = 16;

// The arrangement for a channel count when the plug-in states none: mono,
// stereo, or the n lowest speakers.
SpeakerArrangement ArrangementForChannels(int32 channels) {
  if (channels == 1) return SpeakerArr::kMono;
  if (channels == 2) return SpeakerArr::kStereo;
  // Shifting a 64-bit value by 64 is undefined, so the full mask is returned directly. Below that,
  // 6 channels give (1 << 6) - 1 = 0x3F, the six lowest bits.
  if (channels >= 64) return ~SpeakerArrangement{0};
  return (SpeakerArrangement{1} << channels) - 1;
}

int32 ReportedChannels(int32 count) { return std::clamp(count, int32{0}, kMaxReportedChannels); }

}  // namespace

struct VST3PluginInstance::Impl {
  // Each input queue needs room for one point only, because process() adds one value per
  // parameter, and there are as many queues as the pending queue has entries. maxBlock is declared
  // before the two sample buffers, so it already holds 512 when they are sized.
  Impl()
      : inputParameterChanges(static_cast<int32>(vst3::PendingParamQueue::kCapacity), 1),
        outputParameterChanges(kOutputParameterQueues, kOutputPointsPerQueue),
        params(std::make_shared<vst3::PendingParamQueue>()),
        silentInput(static_cast<std::size_t>(maxBlock), 0.0f),
        scratchOutput(static_cast<std::size_t>(maxBlock), 0.0f) {}

  std::string bundlePath;
  std::string uid;
  std::string name;
  std::shared_ptr<vst3::Module> module;
  std::unique_ptr<vst3::PlugProvider> provider;
  IPtr<IComponent> component;
  IPtr<IEditController> controller;
  IPtr<IAudioProcessor> processor;
  IPtr<vst3::HostComponentHandler> componentHandler;
  vst3::HostProcessData processData;
  vst3::ParameterChanges inputParameterChanges;
  vst3::ParameterChanges outputParameterChanges;
  ProcessContext processContext{};
  // Edits from the plug-in's editor waiting for the audio thread. Shared with
  // the component handler, which may outlive this instance.
  std::shared_ptr<vst3::PendingParamQueue> params;
  std::atomic<bool> bypassed{false};
  // Set as the last step of a successful reconfigure() and cleared when the plug-in is stopped;
  // while false, process() does nothing.
  std::atomic<bool> active{false};
  std::atomic<int32> latency{0};
  std::mutex processLock;  // held by reconfigure and unload; only tried by processBlock
  double sampleRate = kDefaultSampleRate;
  int32 maxBlock = 512;
  std::atomic<int32> inputChannels{2};
  std::atomic<int32> outputChannels{2};
  // This buffer and scratchOutput hold maxBlock samples, which is why process() never hands the
  // plug-in a longer slice.
  std::vector<float> silentInput;
  std::vector<float> scratchOutput;

  // Editor (main thread, see EditorSupport.h).
  editor::EditorState editor;
  IPtr<IPlugView> view;
  IPtr<class PlugFrameImpl> plugFrame;
  // The delegate is a child of the window, so this pointer turns null by itself when the window is
  // deleted.
  QPointer<QObject> windowDelegate;

  bool reconfigure(double rate, int32 block);
  void unload();
  void process(const float* const* inputs, int32 inputCount, float* const* outputs, int32 outputCount,
               int32 frames);
  void chooseArrangements(BusDirection direction, std::vector<SpeakerArrangement>& out) const;
  void pointSideBusesAtScratch();
  void openEditorOnMainThread(const std::string& title);
  void closeEditorOnMainThread();
  void windowClosedByUser();
  void releaseView();
  void closeEditorWindow();
};

// The frame the plug-in's view lives in: resize requests, and the Linux run
// loop (file-descriptor handlers and timers served from the Qt main loop),
// which editors on Linux rely on for their events and animation.
class PlugFrameImpl final : public IPlugFrame, public Linux::IRunLoop {
 public:
  // The token is held weakly: once it has expired, a resize still waiting in the main loop must
  // not touch the owner.
  PlugFrameImpl(VST3PluginInstance::Impl* owner, std::weak_ptr<const bool> token)
      : owner_(owner), token_(std::move(token)) {}

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    // Both bases derive from FUnknown, so a plain cast to it would be ambiguous; the frame's
    // identity is its IPlugFrame side.
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPlugFrame::iid)) {
      *obj = static_cast<IPlugFrame*>(this);
    } else if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
      *obj = static_cast<Linux::IRunLoop*>(this);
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
    // The count starts at 1 for the creator, so a new frame must be taken over with owned(), which
    // adds no reference.
    if (left == 0) delete this;
    return left;
  }

  tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* rect) override;

  tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override {
    // Qt notifiers and timers belong to the thread that creates them, so calls from other threads
    // are refused.
    if (!handler || fd < 0 || !editor::OnMainThread()) return kInvalidArgument;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    // Each registration holds one reference to the handler, and unregistering gives back one per
    // entry found. A handler watching three descriptors has three entries and three references.
    handler->addRef();
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [handler, fd] {
      IPtr<Linux::IEventHandler> keep(handler);  // it may unregister itself
      handler->onFDIsSet(fd);
    });
    eventHandlers_.emplace(handler, notifier);
    return kResultOk;
  }
  tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override {
    if (!handler || !editor::OnMainThread()) return kInvalidArgument;
    auto [first, last] = eventHandlers_.equal_range(handler);
    if (first == last) return kResultFalse;
    for (auto it = first; it != last; ++it) {
      it->second->setEnabled(false);
      // Deleted later because this call may come from inside the notifier's own signal, when the
      // handler unregisters itself.
      it->second->deleteLater();
      handler->release();
    }
    eventHandlers_.erase(first, last);
    return kResultOk;
  }
  tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override {
    if (!handler || !editor::OnMainThread()) return kInvalidArgument;
    auto* timer = new QTimer();
    // An interval of 0 becomes 1 ms, which keeps the timer from firing on every pass of the event
    // loop; the upper limit is one minute.
    timer->setInterval(static_cast<int>(std::clamp<Linux::TimerInterval>(milliseconds, 1, 60000)));
    handler->addRef();
    QObject::connect(timer, &QTimer::timeout, timer, [handler] {
      // Keeps the handler alive through the call, since onTimer() may unregister it and so drop
      // the reference held by the map.
      IPtr<Linux::ITimerHandler> keep(handler);
      handler->onTimer();
    });
    timer->start();
    timers_.emplace(handler, timer);
    return kResultOk;
  }
  tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override {
    if (!handler || !editor::OnMainThread()) return kInvalidArgument;
    auto [first, last] = timers_.equal_range(handler);
    if (first == last) return kResultFalse;
    for (auto it = first; it != last; ++it) {
      it->second->stop();
      // As with the notifiers, the timer may be the one whose timeout is being handled right now.
      it->second->deleteLater();
      handler->release();
    }
    timers_.erase(first, last);
    return kResultOk;
  }

  // Main thread: the editor is gone. Handlers the view left registered are
  // dropped, and later calls reach nothing.
  void detach() {
    // Cleared first, so that resizeView() refuses from here on. The loops below finish only on the
    // main thread, because the unregister calls refuse elsewhere and would leave the maps filled.
    owner_.store(nullptr);
    while (!eventHandlers_.empty()) unregisterEventHandler(eventHandlers_.begin()->first);
    while (!timers_.empty()) unregisterTimer(timers_.begin()->first);
  }

 private:
  // Private, so that only release() can destroy the frame.
  ~PlugFrameImpl() = default;

  std::atomic<uint32> refCount_{1};
  std::atomic<VST3PluginInstance::Impl*> owner_;
  std::weak_ptr<const bool> token_;
  std::multimap<Linux::IEventHandler*, QSocketNotifier*> eventHandlers_;
  std::multimap<Linux::ITimerHandler*, QTimer*> timers_;
};

// Watches a VST 3 editor window for the user closing it.
class VST3WindowDelegate final : public QObject {
 public:
  // Parented to the window, the delegate is deleted together with it.
  VST3WindowDelegate(QWidget* window, std::function<void()> closed)
      : QObject(window), window_(window), closed_(std::move(closed)) {}
  void detach() { closed_ = nullptr; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Close && closed_) {
      // The callback is moved out before it runs: a second close event finds it empty, and it
      // stays valid while it executes even if the member changes.
      auto closed = std::move(closed_);
      closed_ = nullptr;
      closed();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* window_;
  std::function<void()> closed_;
};

// --- configuration -----------------------------------------------------------

void VST3PluginInstance::Impl::chooseArrangements(BusDirection direction,
                                                  std::vector<SpeakerArrangement>& out) const {
  // Fills one arrangement per audio bus. The plug-in's own answer comes first, then one derived
  // from the bus's channel count, and stereo when it gives neither. A negative bus count is
  // treated as none.
  const int32 count = std::max(component->getBusCount(kAudio, direction), int32{0});
  out.assign(static_cast<std::size_t>(count), SpeakerArr::kStereo);
  for (int32 bus = 0; bus < count; ++bus) {
    SpeakerArrangement own = 0;
    BusInfo info{};
    if (processor->getBusArrangement(direction, bus, own) == kResultOk && own != 0) {
      out[static_cast<std::size_t>(bus)] = own;
    } else if (component->getBusInfo(kAudio, direction, bus, info) == kResultOk && info.channelCount >= 1) {
      out[static_cast<std::size_t>(bus)] = ArrangementForChannels(info.channelCount);
    }
  }
}

// Side buses are deactivated, but a plug-in may still look at their channel
// pointers: give them silence to read and scratch memory to write instead of
// empty pointers. The main buses are pointed at the caller's buffers per block.
void VST3PluginInstance::Impl::pointSideBusesAtScratch() {
  for (BusDirection direction : {kInput, kOutput}) {
    // One buffer serves all channels of a direction: shared silence is only read, and what lands
    // in the scratch memory is never used.
    float* fill = direction == kInput ? silentInput.data() : scratchOutput.data();
    const int32 buses = direction == kInput ? processData.data.numInputs : processData.data.numOutputs;
    for (int32 bus = 1; bus < buses; ++bus) {
      Sample32** channels = processData.channels(direction, bus);
      std::fill_n(channels, processData.channelCount(direction, bus), fill);
    }
  }
}

bool VST3PluginInstance::Impl::reconfigure(double rate, int32 block) {
  if (!component || !processor) return false;
  // A rate of zero or less falls back to 48000.
  const double useRate = rate > 0 ? rate : kDefaultSampleRate;
  const int32 useBlock = block > kMinBlock ? block : kMinBlock;
  // The comparison uses the adjusted values, so asking twice for a block of 16 compares 32 with 32
  // and leaves the running plug-in undisturbed.
  if (active.load(std::memory_order_acquire) && std::fabs(sampleRate - useRate) < 0.001 &&
      useBlock == maxBlock) {
    return true;
  }

  // Waits for a block in progress to finish. Until the lock is released, process() fails to get it
  // and skips its blocks.
  std::lock_guard<std::mutex> lock(processLock);
  if (active.load(std::memory_order_acquire)) {
    // Stopped in the reverse order of starting; bus arrangements and processing setup may only
    // change while the component is inactive.
    processor->setProcessing(false);
    component->setActive(false);
    active.store(false);
  }
  sampleRate = useRate;
  maxBlock = useBlock;

  for (BusDirection direction : {kInput, kOutput}) {
    const int32 count = component->getBusCount(kAudio, direction);
    // Bus 0 is switched on in each direction and the others off.
    for (int32 bus = 0; bus < count; ++bus) component->activateBus(kAudio, direction, bus, bus == 0);
  }

  std::vector<SpeakerArrangement> ins, outs;
  chooseArrangements(kInput, ins);
  chooseArrangements(kOutput, outs);
  auto sendArrangements = [&] {
    // The result is not used here; the channel counts that matter later are read from processData
    // after prepare(). An empty list is passed as a null pointer with a count of zero.
    processor->setBusArrangements(ins.empty() ? nullptr : ins.data(), static_cast<int32>(ins.size()),
                                  outs.empty() ? nullptr : outs.data(), static_cast<int32>(outs.size()));
  };
  sendArrangements();
  ProcessSetup setup{kRealtime, kSample32, maxBlock, sampleRate};
  if (processor->setupProcessing(setup) != kResultOk) {
    // A plug-in that rejects the setup gets a second try with stereo on all its buses. If that
    // fails too, active is still false and process() stays idle.
    std::fill(ins.begin(), ins.end(), SpeakerArr::kStereo);
    std::fill(outs.begin(), outs.end(), SpeakerArr::kStereo);
    sendArrangements();
    if (processor->setupProcessing(setup) != kResultOk) return false;
  }

  processData.prepare(*component);
  processData.data.processMode = kRealtime;
  // Pointers to members of this object, so both lists and the context are reused for each block
  // and process() only has to refill them.
  processData.data.inputParameterChanges = &inputParameterChanges;
  processData.data.outputParameterChanges = &outputParameterChanges;
  processData.data.processContext = &processContext;
  inputChannels.store(ReportedChannels(processData.channelCount(kInput, 0)));
  outputChannels.store(ReportedChannels(processData.channelCount(kOutput, 0)));
  silentInput.assign(static_cast<std::size_t>(maxBlock), 0.0f);
  scratchOutput.assign(static_cast<std::size_t>(maxBlock), 0.0f);
  // Must follow both prepare() and the two assign() calls: it stores raw pointers into these
  // buffers, and assign() may move them.
  pointSideBusesAtScratch();

  // On failure active stays false, so no block reaches a plug-in that did not start.
  if (component->setActive(true) != kResultOk) return false;
  processor->setProcessing(true);
  // Read after activation, because the delay may depend on the sample rate and block size just
  // set.
  latency.store(static_cast<int32>(processor->getLatencySamples()));
  // Stored last: a process() call that sees true also sees the finished setup.
  active.store(true);
  return true;
}

void VST3PluginInstance::Impl::unload() {
  // Comes first, because the view was created by the controller that is released further down.
  closeEditorWindow();
  // Queued editor work from before this point finds the plug-in gone.
  if (editor.used.load() && editor::WindowSystemAvailable()) {
    // Run on the main thread so that it cannot fall in the middle of editor work being done there.
    editor::RunOnMainAndWait([this] { editor.invalidate(); });
  } else {
    editor.invalidate();
  }
  std::lock_guard<std::mutex> lock(processLock);
  // Only an activated plug-in is told to stop: deactivation pairs with activation.
  if (active.exchange(false)) {
    if (processor) processor->setProcessing(false);
    if (component) component->setActive(false);
  }
  // The controller lets go of the handler before the handler is cut off and both are released.
  if (controller) controller->setComponentHandler(nullptr);
  // The plug-in may hold on to the handler; whatever it calls later must not
  // reach this instance.
  if (componentHandler) componentHandler->detach();
  // The order matters. The buffers and interface pointers go first, then the provider, whose
  // destructor disconnects and terminates the objects. The module goes last, because releasing
  // those objects still runs its code.
  processData.unprepare();
  processor = nullptr;
  controller = nullptr;
  component = nullptr;
  provider.reset();
  componentHandler = nullptr;
  module.reset();
  // Edits queued for this plug-in mean nothing to the next one.
  std::lock_guard<std::mutex> guard(params->lock);
  params->pending.clear();
}

// --- processing ----------------------------------------------------------------

void VST3PluginInstance::Impl::process(const float* const* inputs, int32 inputCount, float* const* outputs,
                                       int32 outputCount, int32 frames) {
  // These early returns leave the outputs untouched. For a caller that processes in place, bypass
  // therefore passes the input through unchanged.
  if (frames < 1 || outputs == nullptr || !active.load(std::memory_order_acquire) ||
      bypassed.load(std::memory_order_acquire)) {
    return;
  }
  // Never blocks the audio thread: if a reconfiguration or unload holds the lock, this block is
  // skipped.
  std::unique_lock<std::mutex> lock(processLock, std::try_to_lock);
  // A reconfiguration may have failed between the check above and the lock.
  if (!lock.owns_lock() || !active.load(std::memory_order_acquire)) return;

  inputParameterChanges.clear();
  outputParameterChanges.clear();
  // Also only tried: when the queue is busy the edits stay pending and go out with a later block.
  if (params->lock.try_lock()) {
    for (const auto& change : params->pending) {
      // appendSingle() does not search for the ID, so pending must hold each parameter at most
      // once. The change takes effect at the first sample of the block.
      inputParameterChanges.appendSingle(change.paramId, 0, change.value);
    }
    params->pending.clear();
    params->lock.unlock();
  }

  // The plug-in sees a fixed transport, playing at 120 beats per minute in 4/4; the flags tell it
  // that tempo and time signature are filled in.
  processContext.state = ProcessContext::kPlaying | ProcessContext::kTempoValid | ProcessContext::kTimeSigValid;
  processContext.sampleRate = sampleRate;
  processContext.tempo = 120.0;
  processContext.timeSigNumerator = 4;
  processContext.timeSigDenominator = 4;

  const int32 inChannels = processData.channelCount(kInput, 0);
  const int32 outChannels = processData.channelCount(kOutput, 0);
  Sample32** inBus = processData.channels(kInput, 0);
  Sample32** outBus = processData.channels(kOutput, 0);
  ProcessData& data = processData.data;

  // Blocks longer than the configured maximum go through in slices; the
  // queued parameter changes go with the first slice.
  for (int32 offset = 0; offset < frames; offset += maxBlock) {
    // With maxBlock 512, a call of 1200 frames runs as 512, 512 and 176 frames at offsets 0, 512
    // and 1024.
    const int32 length = std::min(maxBlock, frames - offset);
    for (int32 i = 0; i < inChannels; ++i) {
      // A channel the caller does not supply reads silence. The cast is needed because the SDK
      // uses one non-const pointer type for inputs and outputs.
      const bool given = inputs != nullptr && i < inputCount && inputs[i] != nullptr;
      inBus[i] = given ? const_cast<float*>(inputs[i]) + offset : silentInput.data();
    }
    for (int32 i = 0; i < outChannels; ++i) {
      // Plug-in channels beyond the caller's write to scratch memory and are dropped; caller
      // channels beyond the plug-in's are not written.
      const bool given = i < outputCount && outputs[i] != nullptr;
      outBus[i] = given ? outputs[i] + offset : scratchOutput.data();
    }
    // Reset for each slice, since the plug-in may have changed the flags in the one before. Zero
    // marks no channel as silent.
    if (data.numInputs > 0) data.inputs[0].silenceFlags = 0;
    if (data.numOutputs > 0) data.outputs[0].silenceFlags = 0;
    data.numSamples = length;
    processor->process(data);
    // Without this the next slice would send the same edits again.
    inputParameterChanges.clear();
    outputParameterChanges.clear();
  }
}

// --- editor ----------------------------------------------------------------------

tresult PlugFrameImpl::resizeView(IPlugView* view, ViewRect* rect) {
  // Null once the frame is detached. While attached() is still running the window is not marked
  // open, so a resize request made from there is refused.
  VST3PluginInstance::Impl* owner = owner_.load();
  if (!view || !rect || !owner || !owner->editor.windowOpen.load()) return kResultFalse;
  // The window stays at least 100 by 80, while the view is told the rectangle it asked for.
  const int width = std::max(rect->getWidth(), int32{100});
  const int height = std::max(rect->getHeight(), int32{80});
  ViewRect requested = *rect;
  // The resize happens later on the main thread, so the rectangle is copied; the one behind the
  // pointer belongs to the caller and may be gone by then.
  editor::PostToMain([owner, token = token_, view, requested, width, height]() mutable {
    // Checked again because the editor may have closed in the meantime. The token is tested first,
    // since owner may no longer exist, and view is only compared until it is known to be current.
    if (token.expired() || owner->view.get() != view || !owner->editor.window) return;
    QWidget* window = owner->editor.window;
    // The top-left corner stays; the window grows or shrinks to the right
    // and downwards.
    if (window->minimumSize() == window->maximumSize()) {
      // Equal limits mean a window of fixed size, which would hold back a plain resize(); this
      // call moves both limits.
      window->setFixedSize(width, height);
    } else {
      window->resize(width, height);
    }
    view->onSize(&requested);
  });
  return kResultOk;
}

void VST3PluginInstance::Impl::openEditorOnMainThread(const std::string& title) {
  if (!controller) return;
  if (editor.window) {
    editor::BringToFront(editor.window);
    return;
  }
  // createView() returns a reference that is already counted, so owned() takes it over without
  // adding another.
  IPtr<IPlugView> newView = owned(controller->createView(ViewType::kEditor));
  if (!newView) return;
  // The window is handed over as an X11 window ID, so a view that cannot embed that way is not
  // opened.
  if (newView->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultTrue) return;
  // Stands in as the size if getSize() does not fill in the rectangle.
  ViewRect rect(0, 0, 640, 420);
  newView->getSize(&rect);
  const int width = std::max(rect.getWidth(), int32{160});
  const int height = std::max(rect.getHeight(), int32{120});
  const bool resizable = newView->canResize() == kResultTrue;

  editor::InstallXErrorHandler();  // an editor's X errors must not end the process
  QWidget* window =
      editor::CreateEditorWindow(QString::fromStdString(title.empty() ? name : title), width, height, resizable);
  // Gives the widget a native window of its own, whose ID the plug-in needs as its parent.
  window->setAttribute(Qt::WA_NativeWindow);
  const WId nativeWindow = window->winId();
  auto* delegate = new VST3WindowDelegate(window, [this] { windowClosedByUser(); });
  window->installEventFilter(delegate);

  if (plugFrame) plugFrame->detach();
  plugFrame = owned(new PlugFrameImpl(this, editor.token()));
  // Set before attached(), so that the view can already reach the run loop while it sets itself
  // up.
  newView->setFrame(plugFrame);
  if (newView->attached(reinterpret_cast<void*>(nativeWindow), kPlatformTypeX11EmbedWindowID) != kResultOk) {
    newView->setFrame(nullptr);
    // Drops handlers and timers the view may have registered during the failed attempt. The window
    // was not stored anywhere yet, so it is deleted directly, together with its delegate.
    plugFrame->detach();
    plugFrame = nullptr;
    delete window;
    return;
  }
  // The members are filled only once the view is attached, so a failed attempt leaves no half-open
  // editor behind.
  view = newView;
  editor.window = window;
  windowDelegate = delegate;
  editor.windowOpen.store(true);
  editor::BringToFront(window);
  editor.scheduleCaptures();
}

void VST3PluginInstance::Impl::releaseView() {
  if (view) {
    // The view loses its frame before it is removed, and detach() below then clears whatever it
    // left registered. Members are set to null, so a second call does nothing.
    view->setFrame(nullptr);
    view->removed();
    view = nullptr;
  }
  if (plugFrame) {
    plugFrame->detach();
    plugFrame = nullptr;
  }
}

void VST3PluginInstance::Impl::closeEditorOnMainThread() {
  // Taken while the view is still in its window.
  editor.captureThumbnail();
  // The view goes first, while the window it is embedded in still exists.
  releaseView();
  if (QWidget* window = editor.window) {
    if (windowDelegate) {
      // The filter and the callback are both removed, so that taking the window down here is not
      // mistaken for the user closing it.
      window->removeEventFilter(windowDelegate);
      static_cast<VST3WindowDelegate*>(windowDelegate.data())->detach();
    }
    editor.window = nullptr;
    editor.windowOpen.store(false);
    window->hide();
    delete window;
  }
  windowDelegate = nullptr;
}

void VST3PluginInstance::Impl::windowClosedByUser() {
  editor.captureThumbnail();
  releaseView();
  QWidget* window = editor.window;
  editor.window = nullptr;
  editor.windowOpen.store(false);
  windowDelegate = nullptr;
  // This runs inside the window's own close event, so the window must outlive the call and is
  // deleted once control is back in the event loop.
  if (window) window->deleteLater();
}

void VST3PluginInstance::Impl::closeEditorWindow() {
  // While no editor has been used, nothing waits for the main thread. Otherwise the call returns
  // only after the window is gone.
  if (!editor.used.load()) return;
  editor::RunOnMainAndWait([this] { closeEditorOnMainThread(); });
}

// --- public operations ---------------------------------------------------------

VST3PluginInstance::VST3PluginInstance() : impl_(std::make_unique<Impl>()) {}

VST3PluginInstance::~VST3PluginInstance() { unload(); }

bool VST3PluginInstance::load(const std::string& bundlePath, const std::string& uid, double sampleRate,
                              int32_t maxBlock, int32_t /*preferredChannels*/) {
  // The old plug-in goes first, so a failed load leaves the instance empty instead of holding the
  // previous effect.
  unload();
  Impl& d = *impl_;
  FUnknown* host = GetSharedHostApp();

  std::string error;
  // The new objects stay in locals until all checks pass. On an early return they are destroyed in
  // reverse order, which puts the provider before the module it depends on.
  std::shared_ptr<vst3::Module> module = vst3::Module::create(bundlePath, error);
  if (!module) return false;
  const vst3::PluginFactory& factory = module->factory();
  factory.setHostContext(host);

  const vst3::ClassInfo* chosen = nullptr;
  const std::vector<vst3::ClassInfo> classes = factory.classInfos();
  for (const auto& info : classes) {
    if (info.category != vst3::kAudioEffectClass) continue;
    // kLazyLoadUid accepts the first audio effect in the bundle; any other text must equal the
    // class ID exactly.
    if (uid == kLazyLoadUid || info.uidText() == uid) {
      chosen = &info;
      break;
    }
  }
  if (!chosen) return false;

  auto provider = std::make_unique<vst3::PlugProvider>(factory, *chosen);
  if (!provider->initialize(host)) return false;
  IPtr<IComponent> component = provider->getComponent();
  IPtr<IEditController> controller = provider->getController();
  IPtr<IAudioProcessor> processor = FUnknownPtr<IAudioProcessor>(component);
  // The provider's destructor terminates what it created if the component cannot process audio.
  if (!component || !processor) return false;

  d.uid = chosen->uidText();
  d.bundlePath = bundlePath;
  d.name = chosen->name;
  d.module = std::move(module);
  d.provider = std::move(provider);
  d.component = component;
  d.controller = controller;
  d.processor = processor;

  Impl* self = impl_.get();
  // The callback holds a plain pointer to Impl although the handler may live longer; unload()
  // detaches the handler to keep that pointer from being used afterwards.
  d.componentHandler = owned(new vst3::HostComponentHandler(d.params, [self](int32 flags) {
    if ((flags & kLatencyChanged) != 0 && self->processor) {
      self->latency.store(static_cast<int32>(self->processor->getLatencySamples()));
    }
  }));
  if (d.controller) d.controller->setComponentHandler(d.componentHandler);
  // If this fails, load() returns false but the plug-in stays loaded and inactive, so a later
  // reconfigure() can try again.
  return d.reconfigure(sampleRate, maxBlock);
}

void VST3PluginInstance::unload() { impl_->unload(); }

bool VST3PluginInstance::reconfigure(double sampleRate, int32_t maxBlock) {
  return impl_->reconfigure(sampleRate, maxBlock);
}

void VST3PluginInstance::processBlock(const float* const* inputs, int32_t inputCount, float* const* outputs,
                                      int32_t outputCount, int32_t frames) {
  impl_->process(inputs, inputCount, outputs, outputCount, frames);
}

void VST3PluginInstance::processBlock(float* const* buffers, int32_t channelCount, int32_t frames) {
  // The same buffers serve as input and output, so the plug-in processes in place.
  impl_->process(buffers, channelCount, buffers, channelCount, frames);
}

void VST3PluginInstance::setBypassed(bool bypassed) { impl_->bypassed.store(bypassed); }
bool VST3PluginInstance::isBypassed() const { return impl_->bypassed.load(std::memory_order_acquire); }

int32_t VST3PluginInstance::inputChannels() const { return impl_->inputChannels.load(std::memory_order_acquire); }
int32_t VST3PluginInstance::outputChannels() const {
  return impl_->outputChannels.load(std::memory_order_acquire);
}

int32_t VST3PluginInstance::latencySamples() const {
  // Bypassed audio does not pass through the plug-in and so has no delay; the stored value is kept
  // and counts again when bypass ends.
  if (impl_->bypassed.load(std::memory_order_acquire)) return 0;
  return impl_->latency.load(std::memory_order_acquire);
}

std::string VST3PluginInstance::name() const { return impl_->name; }
std::string VST3PluginInstance::uid() const { return impl_->uid; }
std::string VST3PluginInstance::bundlePath() const { return impl_->bundlePath; }

std::string VST3PluginInstance::getStateBase64() const {
  if (!impl_->component) return {};
  auto stream = owned(new MemoryStream());
  // An empty string stands for no plug-in, a failed call and an empty state alike.
  if (impl_->component->getState(stream) != kResultOk || stream->getSize() <= 0) return {};
  return Base64Encode(reinterpret_cast<const uint8_t*>(stream->getData()),
                      static_cast<std::size_t>(stream->getSize()));
}

bool VST3PluginInstance::setStateBase64(const std::string& text) {
  Impl& d = *impl_;
  if (!d.component || text.empty()) return false;
  // Text that does not decode is turned down before the plug-in is touched.
  std::optional<std::vector<uint8_t>> bytes = Base64DecodeStrict(text);
  if (!bytes || bytes->empty()) return false;
  auto stream = owned(new MemoryStream());
  stream->write(bytes->data(), static_cast<int32>(bytes->size()), nullptr);
  stream->seek(0, IBStream::kIBSeekSet, nullptr);
  const tresult result = d.component->setState(stream);
  if (d.controller) {
    // The controller reads the same bytes from the beginning, so that the editor shows the values
    // the component was given.
    stream->seek(0, IBStream::kIBSeekSet, nullptr);
    d.controller->setComponentState(stream);
  }
  return result == kResultOk;
}

void VST3PluginInstance::openEditor(const std::string& title) {
  Impl& d = *impl_;
  // The title is copied into the callback, which may run after the caller's string is gone.
  editor::OpenEditorOnMain(d.editor, [self = &d, title] { self->openEditorOnMainThread(title); });
}

void VST3PluginInstance::closeEditor() { impl_->closeEditorWindow(); }

bool VST3PluginInstance::isEditorOpen() const { return impl_->editor.windowOpen.load(); }

std::vector<uint8_t> VST3PluginInstance::getLastEditorThumbnailPNG() const { return impl_->editor.thumbnail(); }

}  // namespace qev
