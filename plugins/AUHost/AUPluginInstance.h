#pragma once
// One audio-unit effect hosted in this process: load by UID, stream-format
// negotiation, rendering on the audio thread in the pull model, bypass,
// latency, state as Base64 of its class info, and the editor window.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qev {

class AUPluginInstance {
 public:
  AUPluginInstance();
  ~AUPluginInstance();  // unloads
  AUPluginInstance(const AUPluginInstance&) = delete;
  AUPluginInstance& operator=(const AUPluginInstance&) = delete;

  // Loads the component named by `uid` ("AU:type:subtype:manufacturer" in
  // hexadecimal), negotiates formats (the preferred channel count, clamped
  // to 1..8, then 2/2, then 1/1) and initialises it. `bundlePath` is kept
  // for reporting ("AudioUnit" when empty). False leaves the instance empty.
  bool load(const std::string& bundlePath, const std::string& uid, double sampleRate, int32_t maxBlock,
            int32_t preferredChannels);
  // Closes the editor and disposes of the unit; safe when empty.
  void unload();
  // New rate (the current one when not above 0) and block (at least 512).
  // Reinitialises only for a rate change of 1 Hz or more or a larger
  // block, keeping the unit's state.
  bool reconfigure(double sampleRate, int32_t maxBlock);

  // Audio thread; allocates nothing. Renders in slices of at most the
  // scratch size; passes the input through while empty, uninitialised or
  // bypassed, and for a slice whose render fails.
  void processBlock(const float* const* inputs, int32_t inputCount, float* const* outputs,
                    int32_t outputCount, int32_t frames);
  void processBlock(float* const* buffers, int32_t channelCount, int32_t frames);

  void setBypassed(bool bypassed);
  bool isBypassed() const;

  int32_t inputChannels() const;
  int32_t outputChannels() const;
  // The unit's latency in samples at the current rate.
  int32_t latencySamples() const;

  std::string name() const;
  std::string uid() const;
  std::string bundlePath() const;

  // The class info as a binary property list in standard Base64; empty
  // without a unit or when it cannot be read.
  std::string getStateBase64() const;
  // Restores class info from Base64 (characters outside the alphabet are
  // ignored) holding a property list of any format. False without a unit,
  // for empty or undecodable text, or when the unit refuses it.
  bool setStateBase64(const std::string& text);

  // The editor window: the component's own view when its library offers
  // one, else a generic view with a slider per parameter. Needs a
  // QApplication; without one nothing opens. Called off the main thread,
  // the work is queued there (open) or waited for (close).
  void openEditor(const std::string& title);
  void closeEditor();
  bool isEditorOpen() const;
  std::vector<uint8_t> getLastEditorThumbnailPNG() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qev
