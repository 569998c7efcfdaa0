// Small real effect plug-ins behind the graph's host interface (a gain, a
// fixed-latency delay, one whose channel counts change on reconfiguration),
// the factory that makes them, and helpers for building device specs.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PluginHost.h"
#include "RouterGraph.h"

namespace graphtest {

// What the factory's plug-ins have done, shared with the test.
struct PluginLog {
    std::atomic<int> loads{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> reconfigures{0};
    // The channel counts the next reconfiguration of a "channels" plug-in
    // takes on.
    std::atomic<int> nextInputs{2}, nextOutputs{2};
};

// Base of the test plug-ins: the host interface with state, bypass and a
// format name. Bundle path "missing" fails to load.
class TestPlugin : public qev::IPluginHost {
public:
    TestPlugin(std::string format, PluginLog& log) : format_(std::move(format)), log_(log) {}
    ~TestPlugin() override { ++log_.destroyed; }
    bool load(const std::string& bundlePath, const std::string& uid, double, int32_t maxBlock) override {
        if (bundlePath == "missing") return false;
        ++log_.loads;
        uid_ = uid;
        maxBlock_ = maxBlock;
        return true;
    }
    bool reconfigure(double, int32_t maxBlock) override {
        ++log_.reconfigures;
        maxBlock_ = maxBlock;
        return true;
    }
    void setBypassed(bool b) override { bypassed_ = b; }
    int32_t inputChannels() const override { return inputs_; }
    int32_t outputChannels() const override { return outputs_; }
    int32_t latencySamples() const override { return 0; }
    void openEditor(const std::string& title) override { editorTitle_ = title; }
    std::string getStateBase64() const override { return state_; }
    bool setStateBase64(const std::string& text) override {
        state_ = text;
        return true;
    }
    std::vector<uint8_t> getLastEditorThumbnailPNG() const override {
        return editorTitle_.empty() ? std::vector<uint8_t>{} : std::vector<uint8_t>{0x89, 'P', 'N', 'G'};
    }
    std::string format() const override { return format_; }

    int32_t maxBlock() const { return maxBlock_; }
    const std::string& editorTitle() const { return editorTitle_; }

protected:
    std::string format_;
    PluginLog& log_;
    std::string uid_;
    std::string state_;
    std::string editorTitle_;
    bool bypassed_ = false;
    int32_t maxBlock_ = 0;
    int32_t inputs_ = 2, outputs_ = 2;
};

// Multiplies every channel by its gain; the state text is the gain as a
// decimal number ("1.5"), the default 2.
class GainPlugin final : public TestPlugin {
public:
    using TestPlugin::TestPlugin;
    bool setStateBase64(const std::string& text) override {
        state_ = text;
        gain_ = std::stof(text);
        return true;
    }
    std::string getStateBase64() const override { return std::to_string(gain_); }
    void setGain(float g) { gain_ = g; }
    void processBlock(const float* const* in, int32_t ni, float* const* out, int32_t no, int32_t frames) override {
        if (bypassed_) return;
        for (int32_t c = 0; c < no && c < ni; ++c)
            for (int32_t i = 0; i < frames; ++i) out[c][i] = in[c][i] * gain_;
    }

private:
    float gain_ = 2.0f;
};

// Delays its input by a fixed number of samples and reports it.
class DelayPlugin final : public TestPlugin {
public:
    DelayPlugin(std::string format, PluginLog& log, int32_t delay)
        : TestPlugin(std::move(format), log), delay_(delay), line_(2 * size_t(delay + 1), 0.0f) {}
    int32_t latencySamples() const override { return bypassed_ ? 0 : delay_; }
    void processBlock(const float* const* in, int32_t ni, float* const* out, int32_t no, int32_t frames) override {
        if (bypassed_) return;
        const size_t length = size_t(delay_ + 1);
        for (int32_t i = 0; i < frames; ++i) {
            for (int32_t c = 0; c < 2; ++c) {
                float* line = line_.data() + size_t(c) * length;
                line[pos_] = c < ni ? in[c][i] : 0.0f;
                if (c < no) out[c][i] = line[(pos_ + 1) % length];
            }
            pos_ = (pos_ + 1) % length;
        }
    }

private:
    int32_t delay_;
    std::vector<float> line_;
    size_t pos_ = 0;
};

// Sums its inputs into every output; takes the log's channel counts at each
// reconfiguration, as a plug-in whose buses follow the host's setup does.
class ChannelsPlugin final : public TestPlugin {
public:
    using TestPlugin::TestPlugin;
    bool reconfigure(double rate, int32_t maxBlock) override {
        inputs_ = log_.nextInputs;
        outputs_ = log_.nextOutputs;
        return TestPlugin::reconfigure(rate, maxBlock);
    }
    void processBlock(const float* const* in, int32_t ni, float* const* out, int32_t no, int32_t frames) override {
        for (int32_t c = 0; c < no; ++c)
            for (int32_t i = 0; i < frames; ++i) {
                float sum = 0.0f;
                for (int32_t k = 0; k < ni; ++k) sum += in[k][i];
                out[c][i] = sum;
            }
    }
};

// Emits NaN and infinity.
class BrokenPlugin final : public TestPlugin {
public:
    using TestPlugin::TestPlugin;
    void processBlock(const float* const*, int32_t, float* const* out, int32_t no, int32_t frames) override {
        for (int32_t c = 0; c < no; ++c)
            for (int32_t i = 0; i < frames; ++i) out[c][i] = (i % 2) ? __builtin_inff() : __builtin_nanf("");
    }
};

// The class UID picks the plug-in: "gain", "delay<N>", "channels", "broken".
// Both formats are offered, so format changes can be tested.
inline qev::PluginHostFactory MakeFactory(PluginLog& log, std::map<std::string, TestPlugin*>* made = nullptr) {
    return [&log, made](const std::string& format) -> std::unique_ptr<qev::IPluginHost> {
        struct Deferred final : qev::IPluginHost {
            // Chooses the plug-in at load time, when the class UID is known.
            Deferred(std::string f, PluginLog& l, std::map<std::string, TestPlugin*>* m) : format_(std::move(f)), log(l), made(m) {}
            bool load(const std::string& path, const std::string& uid, double rate, int32_t maxBlock) override {
                if (uid == "gain") inner = std::make_unique<GainPlugin>(format_, log);
                else if (uid.rfind("delay", 0) == 0) inner = std::make_unique<DelayPlugin>(format_, log, std::stoi(uid.substr(5)));
                else if (uid == "channels") inner = std::make_unique<ChannelsPlugin>(format_, log);
                else if (uid == "broken") inner = std::make_unique<BrokenPlugin>(format_, log);
                else return false;
                if (uid == "channels") inner->reconfigure(rate, maxBlock);
                if (!inner->load(path, uid, rate, maxBlock)) return false;
                if (made) (*made)[path] = inner.get();
                return true;
            }
            bool reconfigure(double r, int32_t b) override { return inner->reconfigure(r, b); }
            void processBlock(const float* const* i, int32_t ni, float* const* o, int32_t no, int32_t f) override {
                inner->processBlock(i, ni, o, no, f);
            }
            void setBypassed(bool b) override { inner->setBypassed(b); }
            int32_t inputChannels() const override { return inner->inputChannels(); }
            int32_t outputChannels() const override { return inner->outputChannels(); }
            int32_t latencySamples() const override { return inner->latencySamples(); }
            void openEditor(const std::string& t) override { inner->openEditor(t); }
            std::string getStateBase64() const override { return inner->getStateBase64(); }
            bool setStateBase64(const std::string& t) override { return inner->setStateBase64(t); }
            std::vector<uint8_t> getLastEditorThumbnailPNG() const override { return inner->getLastEditorThumbnailPNG(); }
            std::string format() const override { return format_; }
            std::string format_;
            PluginLog& log;
            std::map<std::string, TestPlugin*>* made;
            std::unique_ptr<TestPlugin> inner;
        };
        return std::make_unique<Deferred>(format, log, made);
    };
}

inline qev::WireSpec Wire(int32_t kind, const std::string& src, uint32_t srcCh, const std::string& dst, uint32_t dstCh) {
    qev::WireSpec w;
    w.id = src + ":" + std::to_string(srcCh) + ">" + dst + ":" + std::to_string(dstCh);
    w.kind = kind;
    w.srcNodeId = src;
    w.srcChannel = srcCh;
    w.dstNodeId = dst;
    w.dstChannel = dstCh;
    return w;
}

inline qev::SourceSpec Source(const std::string& id, int32_t kind, uint32_t channels, const std::string& uid = "") {
    qev::SourceSpec s;
    s.id = id;
    s.kind = kind;
    s.channels = channels;
    s.deviceUID = uid;
    return s;
}

inline qev::VST3NodeSpec Plugin(const std::string& id, const std::string& uid, const std::string& path = "") {
    qev::VST3NodeSpec n;
    n.id = id;
    n.classUID = uid;
    n.bundlePath = path.empty() ? id : path;
    return n;
}

inline qev::MonitorSpec Monitor(const std::string& id, const std::string& uid, uint32_t channels = 2) {
    qev::MonitorSpec m;
    m.id = id;
    m.deviceUID = uid;
    m.channels = channels;
    return m;
}

// The fader law as the document defines it, written out for references.
inline float FaderGain(float f) {
    if (f <= 0.001f) return 0.0f;
    if (f <= 0.8f) return (f / 0.8f) * (f / 0.8f);
    return 1.0f + (f - 0.8f) / 0.2f;
}

}  // namespace graphtest
