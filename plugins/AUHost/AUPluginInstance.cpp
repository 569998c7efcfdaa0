/*
 * Hosts one audio unit: opens it, feeds it audio in slices, saves and restores its state and shows
 * its editor window. load() sets the formats, the slice limit and the input callback before
 * initialising the unit; process() then fills the input scratch and renders, and the unit pulls
 * that input through inputRenderCallback(). These steps share Impl, to which the callback keeps a
 * raw pointer. No lock guards the scratch or the unit, so load(), unload() and reconfigure() must
 * not overlap processBlock(). Window work runs on the main thread, and unload() closes the window
 * before disposing of the unit.
 */
#include "AUHost/AUPluginInstance.h"

#include <dlfcn.h>

#include <QEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "AUHost/GenericView.h"
#include "Editor/EditorSupport.h"
#include "VST3Host/Base64.h"
#include "au/AudioUnits.h"

namespace qev {
namespace {

// Sizes the pointer arrays, both scratch areas and the output buffer list together, so channel
// counts are cut to it before they are used as an index.
constexpr uint32_t kMaxScratchChannels = 16;
constexpr uint32_t kMinScratchFrames = 4096;
constexpr int32_t kMinBlock = 512;
constexpr double kDefaultRate = 48000.0;

au::StreamFormat Format(double rate, uint32_t channels) {
  au::StreamFormat format;
  format.sampleRate = rate;
  format.formatID = au::kFormatLinearPCM;
  format.formatFlags = au::kFormatFlagIsFloat | au::kFormatFlagIsPacked | au::kFormatFlagIsNonInterleaved;
  // Non-interleaved sizes are per channel: a stereo format has 4 bytes per frame, not 8.
  format.bytesPerPacket = 4;
  format.framesPerPacket = 1;
  format.bytesPerFrame = 4;
  format.channelsPerFrame = channels;
  format.bitsPerChannel = 32;
  return format;
}

}  // namespace

// Must keep its address while a unit is loaded, since the render callback and the editor's lambdas
// hold raw pointers to it; the owner therefore keeps it behind a unique_ptr.
struct AUPluginInstance::Impl {
  Impl() { resizeScratch(kMinScratchFrames); }

  au::UnitRef audioUnit = nullptr;
  bool initialized = false;
  std::string name;
  std::string uid;
  std::string bundlePath = "AudioUnit";
  double sampleRate = kDefaultRate;
  int32_t maxBlock = kMinBlock;
  // The counts and the bypass flag are atomic so that they can be read or set by one thread while
  // another processes audio.
  std::atomic<uint32_t> inputChannels{2};
  std::atomic<uint32_t> outputChannels{2};
  std::atomic<bool> bypassed{false};
  // Frames held per channel. It is also the slice limit given to the unit, so process() and the
  // unit must agree on it.
  uint32_t scratchFrames = kMinScratchFrames;
  std::vector<float> inputScratch;
  // These point into the scratch vector and are valid until the next resizeScratch().
  float* inputPointers[kMaxScratchChannels] = {};
  std::vector<float> outputScratch;
  float* outputPointers[kMaxScratchChannels] = {};
  // 264 bytes: an audio buffer list of up to 16 single-channel buffers.
  std::vector<uint64_t> outputBufferList;
  // Position of the next slice in samples, running on across blocks and reset by load().
  double sampleTime = 0;

  // Editor (main thread, see EditorSupport.h).
  editor::EditorState editor;
  // QPointers turn null by themselves when Qt deletes the widget or the delegate along with its
  // window.
  QPointer<QWidget> view;
  QPointer<QObject> windowDelegate;
  // Handle of the library that holds the view's code. It stays open after the window closes, until
  // another library view replaces it or unload() runs.
  void* viewLibrary = nullptr;

  void resizeScratch(uint32_t frames);
  bool setupAudioFormats(uint32_t in, uint32_t out);
  static au::Status inputRenderCallback(void* refCon, au::RenderFlags* flags, const au::TimeStamp* time,
                                        uint32_t bus, uint32_t frames, au::BufferList* io);
  void process(const float* const* inputs, int32_t inputCount, float* const* outputs, int32_t outputCount,
               int32_t frames);
  std::string stateBase64() const;
  bool restoreState(const std::string& text);
  void disposeUnit();

  void openEditorOnMainThread(const std::string& title);
  void closeEditorOnMainThread();
  void windowClosedByUser();
  void closeEditor();
};

// Watches an audio-unit editor window: captures on resize and forgets the
// window when the user closes it.
class AUWindowDelegate final : public QObject {
 public:
  // As a child of the window the delegate is deleted with it, so the raw window pointer does not
  // outlive its target.
  AUWindowDelegate(QWidget* window, std::function<void()> resized, std::function<void()> closed)
      : QObject(window), window_(window), resized_(std::move(resized)), closed_(std::move(closed)) {}
  // Nothing is reported from now on.
  void detach() {
    resized_ = nullptr;
    closed_ = nullptr;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_) {
      // Sizes set before the window is shown are not reported, since there is nothing to capture
      // yet.
      if (event->type() == QEvent::Resize && resized_ && window_->isVisible()) {
        resized_();
      } else if (event->type() == QEvent::Close && closed_) {
        // The callback is moved out first because detach() clears the member, which would
        // otherwise destroy the function about to run. Clearing both also means a second close
        // event reports nothing.
        auto closed = std::move(closed_);
        detach();
        closed();
      }
    }
    // The event is passed on, not swallowed, so the window still resizes and closes as usual.
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* window_;
  std::function<void()> resized_;
  std::function<void()> closed_;
};

// --- scratch and formats ---------------------------------------------------------

void AUPluginInstance::Impl::resizeScratch(uint32_t frames) {
  // Never below 4096 frames: a block of 512 gets 4096, one of 8192 gets 8192.
  scratchFrames = frames > kMinScratchFrames ? frames : kMinScratchFrames;
  inputScratch.assign(std::size_t{kMaxScratchChannels} * scratchFrames, 0.0f);
  outputScratch.assign(std::size_t{kMaxScratchChannels} * scratchFrames, 0.0f);
  // assign() may have moved the storage, so all pointers are worked out again. With 4096 frames,
  // channel 2 starts at sample 8192.
  for (uint32_t c = 0; c < kMaxScratchChannels; ++c) {
    inputPointers[c] = inputScratch.data() + std::size_t{c} * scratchFrames;
    outputPointers[c] = outputScratch.data() + std::size_t{c} * scratchFrames;
  }
  // Stored as 64-bit words so that the list is aligned for the pointers inside it; 264 bytes make
  // 33 words.
  outputBufferList.assign(au::BufferListBytes(kMaxScratchChannels) / sizeof(uint64_t), 0);
}

// Both scopes must accept the format. On failure the stored channel counts stay as they were,
// though the input side may already have changed, so the caller tries another count or gives up.
bool AUPluginInstance::Impl::setupAudioFormats(uint32_t in, uint32_t out) {
  const au::StreamFormat inFormat = Format(sampleRate, in);
  const au::StreamFormat outFormat = Format(sampleRate, out);
  if (au::SetProperty(audioUnit, au::kPropStreamFormat, au::kScopeInput, 0, &inFormat, sizeof inFormat) !=
          au::kAuNoErr ||
      au::SetProperty(audioUnit, au::kPropStreamFormat, au::kScopeOutput, 0, &outFormat, sizeof outFormat) !=
          au::kAuNoErr) {
    return false;
  }
  // A unit may settle on a different channel count than it was asked for, so the format is read
  // back. An error or a count of zero leaves the requested one in place.
  auto readBack = [&](au::Scope scope, uint32_t requested) {
    au::StreamFormat format;
    uint32_t size = sizeof format;
    if (au::GetProperty(audioUnit, au::kPropStreamFormat, scope, 0, &format, &size) == au::kAuNoErr &&
        format.channelsPerFrame != 0) {
      return std::min(format.channelsPerFrame, kMaxScratchChannels);
    }
    return requested;
  };
  inputChannels.store(readBack(au::kScopeInput, in));
  outputChannels.store(readBack(au::kScopeOutput, out));
  return true;
}

// The unit pulls its input: hand it the input scratch, by copy into its own
// buffers or by pointing its empty buffers at the scratch.
au::Status AUPluginInstance::Impl::inputRenderCallback(void* refCon, au::RenderFlags*, const au::TimeStamp*,
                                                       uint32_t, uint32_t frames, au::BufferList* io) {
  auto* self = static_cast<Impl*>(refCon);
  if (!self || !io) return au::kAuNoErr;
  // Limits both channels and frames to what the scratch holds, whatever the unit asks for.
  const uint32_t count = std::min(io->count, kMaxScratchChannels);
  const uint32_t n = std::min(frames, self->scratchFrames);
  for (uint32_t i = 0; i < count; ++i) {
    au::Buffer& buffer = io->buffers[i];
    if (buffer.data) {
      std::memcpy(buffer.data, self->inputPointers[i], std::size_t{n} * sizeof(float));
    } else {
      buffer.data = self->inputPointers[i];
    }
    // Tells the unit how much was supplied, which is less than it asked for if `frames` exceeds
    // the scratch: 512 frames are 2048 bytes.
    buffer.byteSize = n * 4;
  }
  return au::kAuNoErr;
}

// --- processing -------------------------------------------------------------------

void AUPluginInstance::Impl::process(const float* const* inputs, int32_t inputCount, float* const* outputs,
                                     int32_t outputCount, int32_t frames) {
  if (!outputs || outputCount < 1 || frames < 1) return;
  const std::size_t bytes = static_cast<std::size_t>(frames) * sizeof(float);
  const int32_t given = inputs ? inputCount : 0;

  // Without a running unit, or when bypassed, input goes straight to output.
  if (!audioUnit || !initialized || bypassed.load(std::memory_order_acquire)) {
    const int32_t common = std::min(given, outputCount);
    for (int32_t i = 0; i < common; ++i) {
      if (!outputs[i]) continue;
      if (inputs[i]) {
        // The in-place processBlock() passes the same pointers for both sides, which needs no
        // copy; memmove also copes with buffers that partly overlap.
        if (inputs[i] != outputs[i]) std::memmove(outputs[i], inputs[i], bytes);
      } else {
        std::memset(outputs[i], 0, bytes);
      }
    }
    // A single input is spread over all outputs. Output 0 was filled by the loop above, so this
    // starts at 1.
    if (given == 1 && inputs[0] && outputCount > 1) {
      for (int32_t i = 1; i < outputCount; ++i) {
        if (outputs[i] && outputs[i] != inputs[0]) std::memcpy(outputs[i], inputs[0], bytes);
      }
      return;
    }
    // Outputs with no matching input are silenced. The max() keeps a negative input count from
    // becoming a negative index.
    for (int32_t i = std::max(given, int32_t{0}); i < outputCount; ++i) {
      if (outputs[i]) std::memset(outputs[i], 0, bytes);
    }
    return;
  }

  // At least one channel and at most 16, so the loops below stay inside the pointer arrays.
  const uint32_t aIn = std::clamp(inputChannels.load(std::memory_order_relaxed), 1u, kMaxScratchChannels);
  const uint32_t aOut = std::clamp(outputChannels.load(std::memory_order_relaxed), 1u, kMaxScratchChannels);
  auto* list = reinterpret_cast<au::BufferList*>(outputBufferList.data());
  // Blocks longer than the scratch are split: 10000 frames with a scratch of 4096 run as 4096,
  // 4096 and 1808.
  for (int32_t offset = 0; offset < frames;) {
    const uint32_t slice = std::min(static_cast<uint32_t>(frames - offset), scratchFrames);
    const std::size_t sliceBytes = std::size_t{slice} * sizeof(float);
    // A slice's input is copied to the scratch before any of its output is written, which lets
    // callers pass the same buffers for both.
    for (uint32_t c = 0; c < aIn; ++c) {
      const float* source = nullptr;
      if (inputs && static_cast<int32_t>(c) < inputCount && inputs[c]) {
        source = inputs[c];
      } else if (inputs && inputCount == 1 && inputs[0]) {
        source = inputs[0];  // a mono input feeds every unit input
      }
      if (source) {
        std::memcpy(inputPointers[c], source + offset, sliceBytes);
      } else {
        std::memset(inputPointers[c], 0, sliceBytes);
      }
    }
    list->count = aOut;
    // Set up again for each slice, because the render call may write to the list and the copying
    // below follows whatever pointers it then holds.
    for (uint32_t c = 0; c < aOut; ++c) list->buffers[c] = au::Buffer{1, slice * 4, outputPointers[c]};

    au::RenderFlags flags = 0;
    au::TimeStamp stamp;
    stamp.sampleTime = sampleTime;
    stamp.flags = au::kTimeStampSampleTimeValid;
    const au::Status status = au::Render(audioUnit, &flags, &stamp, 0, slice, list);
    // Moves on after a failed render too, so the unit's clock keeps pace with the audio.
    sampleTime += slice;

    // A failed slice passes its input through, with silence where there is none. Only this slice
    // is affected; the next one is rendered again.
    if (status != au::kAuNoErr) {
      for (int32_t i = 0; i < outputCount; ++i) {
        if (!outputs[i]) continue;
        if (inputs && i < inputCount && inputs[i]) {
          if (inputs[i] != outputs[i]) std::memmove(outputs[i] + offset, inputs[i] + offset, sliceBytes);
        } else {
          std::memset(outputs[i] + offset, 0, sliceBytes);
        }
      }
    } else {
      for (int32_t i = 0; i < outputCount; ++i) {
        if (!outputs[i]) continue;
        const au::Buffer* source = nullptr;
        if (static_cast<uint32_t>(i) < aOut) {
          source = &list->buffers[i];
        } else if (aOut == 1) {
          // When the unit has several channels, outputs beyond them get silence instead: two unit
          // channels and four outputs leave the last two silent.
          source = &list->buffers[0];  // a mono result reaches every output
        }
        if (source && source->data) {
          std::memcpy(outputs[i] + offset, source->data, sliceBytes);
        } else {
          std::memset(outputs[i] + offset, 0, sliceBytes);
        }
      }
    }
    offset += static_cast<int32_t>(slice);
  }
}

// --- state ---------------------------------------------------------------------------

std::string AUPluginInstance::Impl::stateBase64() const {
  // Each failure gives an empty string, which reconfigure() takes as no state to restore.
  if (!audioUnit) return {};
  plist_t info = nullptr;
  uint32_t size = sizeof info;
  if (au::GetProperty(audioUnit, au::kPropClassInfo, au::kScopeGlobal, 0, &info, &size) != au::kAuNoErr || !info) {
    return {};
  }
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(info, &bytes, &length);
  // The property list belongs to this function once the unit has handed it over, and is no longer
  // needed after being serialised.
  plist_free(info);
  if (!bytes || length == 0) {
    // `bytes` may be null here, which free() accepts.
    std::free(bytes);
    return {};
  }
  std::string text = Base64Encode(reinterpret_cast<const uint8_t*>(bytes), length);
  std::free(bytes);
  return text;
}

// False when there is no unit, when the text is empty or yields no property list, and when the
// unit refuses the state.
bool AUPluginInstance::Impl::restoreState(const std::string& text) {
  if (!audioUnit || text.empty()) return false;
  const std::vector<uint8_t> bytes = Base64DecodeLenient(text);
  if (bytes.empty()) return false;
  plist_t info = nullptr;
  // Binary and XML property lists are both read without a fault ending the
  // process: libplist checks its input.
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &info);
  if (!info) return false;
  const bool ok = au::SetProperty(audioUnit, au::kPropClassInfo, au::kScopeGlobal, 0, &info, sizeof info) ==
                  au::kAuNoErr;
  // Freed whether or not the unit took the state.
  plist_free(info);
  return ok;
}

// Does nothing without a unit, so it can be called repeatedly. An initialised unit has to be
// uninitialised before its instance is disposed of.
void AUPluginInstance::Impl::disposeUnit() {
  if (!audioUnit) return;
  if (initialized) au::Uninitialize(audioUnit);
  initialized = false;
  au::DisposeInstance(audioUnit);
  audioUnit = nullptr;
}

// --- editor ---------------------------------------------------------------------------

void AUPluginInstance::Impl::openEditorOnMainThread(const std::string& title) {
  if (!audioUnit) return;
  // One window per instance: a second request only raises the existing one.
  if (editor.window) {
    editor::BringToFront(editor.window);
    return;
  }
  editor::InstallXErrorHandler();
  const QString windowTitle = QString::fromStdString(title.empty() ? name : title);

  // The component's own view, from a view factory in its library.
  QWidget* content = nullptr;
  // A component need not have its own view. If any step below fails, `content` stays null and the
  // generic view is used.
  uint32_t size = 0;
  if (au::GetPropertyInfo(audioUnit, au::kPropViewFactory, au::kScopeGlobal, 0, &size, nullptr) == au::kAuNoErr &&
      size >= 16) {
    au::ViewFactoryInfo info;
    uint32_t bytes = sizeof info;
    if (au::GetProperty(audioUnit, au::kPropViewFactory, au::kScopeGlobal, 0, &info, &bytes) == au::kAuNoErr &&
        info.libraryPath && info.nameCount > 0 && info.names && info.names[0]) {
      if (void* library = dlopen(info.libraryPath, RTLD_NOW | RTLD_LOCAL)) {
        auto* factory = static_cast<const au::ViewFactory*>(dlsym(library, info.names[0]));
        // The version is compared before `create` is touched, because a different version could
        // lay out the structure differently.
        if (factory && factory->version == au::kViewFactoryVersion && factory->create) {
          content = static_cast<QWidget*>(factory->create(audioUnit, 560, 380));
        }
        if (content) {
          // No window is open at this point, so the earlier view is gone and its library can be
          // released. If it is the same library, dlopen() has counted a second reference and the
          // code stays loaded.
          if (viewLibrary) dlclose(viewLibrary);
          viewLibrary = library;  // the view's code stays loaded while the view lives
        } else {
          dlclose(library);
        }
      }
    }
  }
  if (!content) content = new GenericAUView(audioUnit, QString::fromStdString(name));

  // An explicitly set size wins over the size hint.
  const QSize frame = content->testAttribute(Qt::WA_Resized) ? content->size() : content->sizeHint();
  // Very small sizes are taken as unset, the rest are kept within limits: a width of 100 becomes
  // 540, 200 becomes 320 and 1400 becomes 1100.
  const int width = std::clamp(frame.width() > 120 ? frame.width() : 540, 320, 1100);
  const int height = std::clamp(frame.height() > 100 ? frame.height() : 380, 220, 820);
  QWidget* window = editor::CreateEditorWindow(windowTitle, width, height, true);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout makes the window the view's parent, so deleting the window deletes the view as
  // well.
  layout->addWidget(content);
  auto* delegate = new AUWindowDelegate(
      window, [this] { editor.captureThumbnail(); }, [this] { windowClosedByUser(); });
  window->installEventFilter(delegate);
  editor.window = window;
  view = content;
  windowDelegate = delegate;
  editor.windowOpen.store(true);
  editor::BringToFront(window);
  editor.scheduleCaptures();
}

void AUPluginInstance::Impl::closeEditorOnMainThread() {
  // Taken first, while the view can still be drawn.
  editor.captureThumbnail();
  if (QWidget* window = editor.window) {
    if (windowDelegate) {
      // The delegate is cut off before the window is hidden and deleted, so nothing during
      // teardown can run windowClosedByUser().
      window->removeEventFilter(windowDelegate);
      static_cast<AUWindowDelegate*>(windowDelegate.data())->detach();
    }
    editor.window = nullptr;
    view = nullptr;
    editor.windowOpen.store(false);
    window->hide();
    delete window;  // the view goes with it, before the unit it shows
  }
  windowDelegate = nullptr;
}

// Runs inside the window's own close event, called by the delegate, so neither of them may be
// deleted directly here.
void AUPluginInstance::Impl::windowClosedByUser() {
  editor.captureThumbnail();
  // Kept in a local because the shared pointer is cleared before the window is handed to
  // deleteLater().
  QWidget* window = editor.window;
  editor.window = nullptr;
  editor.windowOpen.store(false);
  // The view refers to the unit: it goes now; the window once its close
  // event is over.
  delete view.data();
  view = nullptr;
  windowDelegate = nullptr;
  if (window) window->deleteLater();
}

void AUPluginInstance::Impl::closeEditor() {
  // If the editor was never used there is no window, and waiting for the main thread would be
  // pointless.
  if (!editor.used.load()) return;
  // Waits for the main thread, so the window and its view are gone when this returns.
  editor::RunOnMainAndWait([this] { closeEditorOnMainThread(); });
}

// --- public operations -------------------------------------------------------------------

AUPluginInstance::AUPluginInstance() : impl_(std::make_unique<Impl>()) {}

AUPluginInstance::~AUPluginInstance() { unload(); }

// Drops the unit held so far, even if the new one then fails to load. After a failure no unit is
// held and processBlock() passes audio through.
bool AUPluginInstance::load(const std::string& bundlePath, const std::string& uid, double sampleRate,
                            int32_t maxBlock, int32_t preferredChannels) {
  unload();
  Impl& d = *impl_;
  unsigned type = 0, subType = 0, manufacturer = 0;
  // All three hexadecimal fields are required: "AU:1A:2B:3C" reads as 26, 43 and 60, while
  // "AU:1A:2B" is refused.
  if (std::sscanf(uid.c_str(), "AU:%X:%X:%X", &type, &subType, &manufacturer) < 3) return false;
  const au::ComponentDescription want{type, subType, manufacturer, 0, 0};
  au::Component component = au::FindNextComponent(nullptr, want);
  // The search treats zero fields as wildcards; a UID names one component exactly.
  while (component) {
    au::ComponentDescription have;
    if (au::GetComponentDescription(component, &have) == au::kAuNoErr && have.type == type &&
        have.subType == subType && have.manufacturer == manufacturer) {
      break;
    }
    component = au::FindNextComponent(component, want);
  }
  if (!component) return false;
  au::UnitRef unit = nullptr;
  if (au::NewInstance(component, &unit) != au::kAuNoErr || !unit) return false;

  std::string fullName;
  au::CopyComponentName(component, &fullName);
  // Keeps what follows the first ": ", so "Maker: Reverb" becomes "Reverb"; a name without it is
  // kept whole.
  const std::size_t colon = fullName.find(": ");
  d.name = colon == std::string::npos ? fullName : fullName.substr(colon + 2);
  d.audioUnit = unit;
  d.uid = uid;
  d.bundlePath = bundlePath.empty() ? "AudioUnit" : bundlePath;
  d.sampleRate = sampleRate > 0 ? sampleRate : kDefaultRate;
  d.maxBlock = maxBlock > kMinBlock ? maxBlock : kMinBlock;
  d.resizeScratch(static_cast<uint32_t>(d.maxBlock));

  // The preferred count is kept within 1 to 8 and used for both directions. A unit that refuses it
  // is offered stereo, then mono.
  const uint32_t preferred = static_cast<uint32_t>(std::clamp(preferredChannels, 1, 8));
  const bool formats = d.setupAudioFormats(preferred, preferred) || d.setupAudioFormats(2, 2) ||
                       d.setupAudioFormats(1, 1);
  if (formats) {
    // Set before initialising, and to the scratch length instead of maxBlock, since that is the
    // longest slice process() renders.
    au::SetProperty(unit, au::kPropMaxFramesPerSlice, au::kScopeGlobal, 0, &d.scratchFrames,
                    sizeof d.scratchFrames);
    const au::RenderCallback callback{&Impl::inputRenderCallback, &d};
    if (au::SetProperty(unit, au::kPropSetRenderCallback, au::kScopeInput, 0, &callback, sizeof callback) ==
            au::kAuNoErr &&
        au::Initialize(unit) == au::kAuNoErr) {
      // Set last, as process() renders only when this is true.
      d.initialized = true;
      d.sampleTime = 0;
      return true;
    }
  }
  // The unit did not reach the initialised state, so it is disposed of without being
  // uninitialised.
  au::DisposeInstance(unit);
  d.audioUnit = nullptr;
  return false;
}

void AUPluginInstance::unload() {
  Impl& d = *impl_;
  // The order matters from here on: the window goes before the unit it shows, and the library
  // last, since destroying the view still runs its code.
  d.closeEditor();
  // Queued editor work from before this point finds the instance gone.
  if (d.editor.used.load() && editor::WindowSystemAvailable()) {
    editor::RunOnMainAndWait([&d] { d.editor.invalidate(); });
  } else {
    d.editor.invalidate();
  }
  d.disposeUnit();
  if (d.viewLibrary) {
    dlclose(d.viewLibrary);
    d.viewLibrary = nullptr;
  }
}

bool AUPluginInstance::reconfigure(double sampleRate, int32_t maxBlock) {
  Impl& d = *impl_;
  if (!d.audioUnit) return false;
  // A rate of zero or less keeps the current one, and blocks below 512 are raised to 512.
  const double rate = sampleRate > 0 ? sampleRate : d.sampleRate;
  const int32_t block = maxBlock > kMinBlock ? maxBlock : kMinBlock;
  // Nothing to do only for a running unit: one left uninitialised by a
  // failed attempt is initialised again whatever the settings.
  if (d.initialized && std::fabs(rate - d.sampleRate) < 1.0 && block <= d.maxBlock) return true;
  // Saved while the unit is still in its old configuration and put back once it is initialised
  // again, so that its settings survive the change.
  const std::string state = d.stateBase64();
  if (d.initialized) {
    au::Uninitialize(d.audioUnit);
    d.initialized = false;
  }
  d.sampleRate = rate;
  d.maxBlock = block;
  // The scratch is replaced only while the unit is uninitialised, and before its new length is
  // passed on as the slice limit.
  d.resizeScratch(static_cast<uint32_t>(block));
  d.setupAudioFormats(d.inputChannels.load(), d.outputChannels.load());
  au::SetProperty(d.audioUnit, au::kPropMaxFramesPerSlice, au::kScopeGlobal, 0, &d.scratchFrames,
                  sizeof d.scratchFrames);
  // On failure the unit is kept but not marked as initialised: audio passes through until a later
  // call succeeds.
  if (au::Initialize(d.audioUnit) != au::kAuNoErr) return false;
  d.initialized = true;
  if (!state.empty()) d.restoreState(state);
  return true;
}

void AUPluginInstance::processBlock(const float* const* inputs, int32_t inputCount, float* const* outputs,
                                    int32_t outputCount, int32_t frames) {
  impl_->process(inputs, inputCount, outputs, outputCount, frames);
}

// In-place form: each buffer serves as both input and output.
void AUPluginInstance::processBlock(float* const* buffers, int32_t channelCount, int32_t frames) {
  impl_->process(buffers, channelCount, buffers, channelCount, frames);
}

void AUPluginInstance::setBypassed(bool bypassed) {
  // The flag alone makes process() skip the unit, so bypass works even if the unit does not
  // support the property set below.
  impl_->bypassed.store(bypassed);
  if (impl_->audioUnit) {
    const uint32_t flag = bypassed ? 1 : 0;
    au::SetProperty(impl_->audioUnit, au::kPropBypassEffect, au::kScopeGlobal, 0, &flag, sizeof flag);
  }
}

bool AUPluginInstance::isBypassed() const { return impl_->bypassed.load(std::memory_order_acquire); }

int32_t AUPluginInstance::inputChannels() const { return static_cast<int32_t>(impl_->inputChannels.load()); }
int32_t AUPluginInstance::outputChannels() const { return static_cast<int32_t>(impl_->outputChannels.load()); }

int32_t AUPluginInstance::latencySamples() const {
  if (!impl_->audioUnit) return 0;
  double seconds = 0;
  uint32_t size = sizeof seconds;
  if (au::GetProperty(impl_->audioUnit, au::kPropLatency, au::kScopeGlobal, 0, &seconds, &size) != au::kAuNoErr) {
    return 0;
  }
  // A faulty unit may report anything: no latency for a value that is not a
  // positive number, the largest count for one beyond the 32-bit range.
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  // Seconds become samples at the current rate: 0.01 s at 48000 is 480. The range is checked
  // before converting, because the result might not fit an int32_t.
  const double samples = seconds * impl_->sampleRate;
  if (samples >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::lround(samples));
}

std::string AUPluginInstance::name() const { return impl_->name; }
std::string AUPluginInstance::uid() const { return impl_->uid; }
std::string AUPluginInstance::bundlePath() const { return impl_->bundlePath; }

std::string AUPluginInstance::getStateBase64() const { return impl_->stateBase64(); }
bool AUPluginInstance::setStateBase64(const std::string& text) { return impl_->restoreState(text); }

void AUPluginInstance::openEditor(const std::string& title) {
  Impl& d = *impl_;
  // The title is captured by value because the work may run after this call has returned.
  editor::OpenEditorOnMain(d.editor, [self = &d, title] { self->openEditorOnMainThread(title); });
}

void AUPluginInstance::closeEditor() { impl_->closeEditor(); }

// Reads the atomic flag, not the window pointer, so it can be asked from any thread.
bool AUPluginInstance::isEditorOpen() const { return impl_->editor.windowOpen.load(); }

std::vector<uint8_t> AUPluginInstance::getLastEditorThumbnailPNG() const { return impl_->editor.thumbnail(); }

}  // namespace qev
