// The graph's one interface to an effect-plug-in instance of either format,
// the adapter that implements it over an instance class, and the factory
// through which the graph creates hosts.
//
// Threads: processBlock runs on the IO thread of the device whose mix cycle
// evaluates the node; every other call comes from the graph's caller under
// the graph's mutex. The adapter adds no lock; the instances guard their own
// processing against reconfiguration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qev {

class IPluginHost {
public:
    virtual ~IPluginHost() = default;

    // True when the plug-in is loaded and ready to process.
    virtual bool load(const std::string& bundlePath, const std::string& uid, double sampleRate,
                      int32_t maxBlock) = 0;
    virtual bool reconfigure(double sampleRate, int32_t maxBlock) = 0;
    // Planar 32-bit float audio; must not block or allocate.
    virtual void processBlock(const float* const* inputs, int32_t inputCount, float* const* outputs,
                              int32_t outputCount, int32_t frames) = 0;
    virtual void setBypassed(bool bypassed) = 0;
    virtual int32_t inputChannels() const = 0;
    virtual int32_t outputChannels() const = 0;
    virtual int32_t latencySamples() const = 0;
    virtual void openEditor(const std::string& title) = 0;
    // Standard Base64 of the plug-in state, "" when there is none.
    virtual std::string getStateBase64() const = 0;
    virtual bool setStateBase64(const std::string& text) = 0;
    virtual std::vector<uint8_t> getLastEditorThumbnailPNG() const = 0;
    // "au" or "vst3": the kind of adapter, not the node's format text.
    virtual std::string format() const = 0;
};

// Forwards every operation to an instance class that offers the same
// operations under the same names. `load` always asks for 2 channels first.
template <class Instance>
class PluginHostAdapter final : public IPluginHost {
public:
    static constexpr int32_t kPreferredChannels = 2;

    explicit PluginHostAdapter(std::string formatName) : formatName_(std::move(formatName)) {}

    bool load(const std::string& bundlePath, const std::string& uid, double sampleRate,
              int32_t maxBlock) override {
        return instance_.load(bundlePath, uid, sampleRate, maxBlock, kPreferredChannels);
    }
    bool reconfigure(double sampleRate, int32_t maxBlock) override {
        return instance_.reconfigure(sampleRate, maxBlock);
    }
    void processBlock(const float* const* inputs, int32_t inputCount, float* const* outputs,
                      int32_t outputCount, int32_t frames) override {
        instance_.processBlock(inputs, inputCount, outputs, outputCount, frames);
    }
    void setBypassed(bool bypassed) override { instance_.setBypassed(bypassed); }
    int32_t inputChannels() const override { return instance_.inputChannels(); }
    int32_t outputChannels() const override { return instance_.outputChannels(); }
    int32_t latencySamples() const override { return instance_.latencySamples(); }
    void openEditor(const std::string& title) override { instance_.openEditor(title); }
    std::string getStateBase64() const override { return instance_.getStateBase64(); }
    bool setStateBase64(const std::string& text) override { return instance_.setStateBase64(text); }
    std::vector<uint8_t> getLastEditorThumbnailPNG() const override {
        return instance_.getLastEditorThumbnailPNG();
    }
    std::string format() const override { return formatName_; }

    Instance& instance() { return instance_; }

private:
    std::string formatName_;
    Instance instance_;
};

// Creates an empty, unloaded host for a wanted format ("au" or "vst3"); an
// empty result means the format cannot be hosted here, and the node is then
// reported missing.
using PluginHostFactory = std::function<std::unique_ptr<IPluginHost>(const std::string& format)>;

// The hosts of this build: the audio-unit adapter for "au" and the VST 3
// adapter for "vst3"; a format whose hosting is not part of the build yields
// no host.
std::unique_ptr<IPluginHost> createDefaultPluginHost(const std::string& format);

}  // namespace qev
