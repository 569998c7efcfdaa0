#pragma once
// One audio-effect class of one VST 3 module, hosted in this process: load,
// configure, process on the audio thread, bypass, latency, state as Base64
// text, and the editor window.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qev {

class VST3PluginInstance {
 public:
  // The class UID that makes `load` take the module's first audio-effect
  // class (scan records made without the scanner carry it).
  static constexpr const char* kLazyLoadUid = "__LAZY_LOAD__";

  VST3PluginInstance();
  ~VST3PluginInstance();  // unloads
  VST3PluginInstance(const VST3PluginInstance&) = delete;
  VST3PluginInstance& operator=(const VST3PluginInstance&) = delete;

  // Loads the audio-effect class `uid` (32 upper-case hexadecimal digits, or
  // kLazyLoadUid) of the module at `bundlePath` and configures it. False
  // when the module or class cannot be loaded (nothing is kept) or when the
  // configuration fails (the plug-in is kept, inactive). The preferred
  // channel count is not used: the plug-in's buses decide.
  bool load(const std::string& bundlePath, const std::string& uid, double sampleRate, int32_t maxBlock,
            int32_t preferredChannels);
  // Closes the editor and releases every plug-in object; safe when empty.
  void unload();
  // Applies a sample rate (48000 when not above 0) and maximum block (at
  // least 32) and leaves the plug-in active on success. Does nothing when
  // active with the same values.
  bool reconfigure(double sampleRate, int32_t maxBlock);

  // Audio thread. Processes `frames` frames of planar 32-bit float audio;
  // blocks larger than the configured maximum are processed in slices. Never
  // waits, never allocates: a block arriving while the plug-in is being
  // reconfigured or unloaded is skipped, leaving the outputs untouched, as
  // are blocks while inactive or bypassed.
  void processBlock(const float* const* inputs, int32_t inputCount, float* const* outputs,
                    int32_t outputCount, int32_t frames);
  // In place: the same buffers are input and output.
  void processBlock(float* const* buffers, int32_t channelCount, int32_t frames);

  void setBypassed(bool bypassed);
  bool isBypassed() const;

  // Channel counts of the main buses as last configured (2 before).
  int32_t inputChannels() const;
  int32_t outputChannels() const;
  // The plug-in's latency in samples; 0 while bypassed.
  int32_t latencySamples() const;

  std::string name() const;
  std::string uid() const;
  std::string bundlePath() const;

  // The component's state as standard Base64; empty without a plug-in or
  // when it saves nothing.
  std::string getStateBase64() const;
  // Restores the component's state (and hands it to the controller). False
  // without a plug-in, for empty or malformed Base64, or when the plug-in
  // refuses the state.
  bool setStateBase64(const std::string& text);

  // The plug-in's editor window: the view embedded in an X11 window. Needs
  // a QApplication; without one nothing opens. Called off the main thread,
  // the work is queued there (open) or waited for (close).
  void openEditor(const std::string& title);
  void closeEditor();
  bool isEditorOpen() const;
  // The last captured editor thumbnail (PNG bytes); empty before any.
  std::vector<uint8_t> getLastEditorThumbnailPNG() const;

  // The private state; opaque outside the implementation.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qev
