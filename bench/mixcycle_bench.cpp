// Time of one mix cycle of one virtual device against its size: sources,
// plug-in nodes, mixers, monitors (and the wires between them) and block
// size. Each result carries
//   blockShare: time per cycle as a share of the block period at 48 kHz;
//   floorRatio: time per cycle over a minimal loop that does only the same
//               sample arithmetic (ring copy-in, interpolating read, meters,
//               the plug-in gains, the mixer's multiply-adds, the wire sums
//               and the monitor copies) on plain arrays.
//
// The device: S stereo hardware sources (rings written by the benchmark as
// their device would), P stereo gain plug-ins in a chain from source 0,
// M mixers taking the sources and the chain's end on their strips, the last
// mixer (or the chain, or source 0) to the virtual output and to every one
// of the monitors.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "GraphTestSupport.h"
#include "RouterRuntime.h"

namespace {

using namespace qev;
using namespace qev::engine;

// Stands in for a loaded plug-in: MakeDevice sets it as the node's host directly, so the plug-in
// share of a cycle is the engine's own call path plus one multiply per sample. Floor::run repeats
// the same 0.5 gain, so a change to the arithmetic here must be made there too or floorRatio
// shifts.
class BenchGain final : public IPluginHost {
public:
    bool load(const std::string&, const std::string&, double, int32_t) override { return true; }
    bool reconfigure(double, int32_t) override { return true; }
    // Handles only channels present on both sides; with ni = 2 and no = 1 the second input is
    // ignored, and output channels beyond ni are left unwritten.
    void processBlock(const float* const* in, int32_t ni, float* const* out, int32_t no, int32_t frames) override {
        for (int32_t c = 0; c < ni && c < no; ++c)
            for (int32_t i = 0; i < frames; ++i) out[c][i] = in[c][i] * 0.5f;
    }
    void setBypassed(bool) override {}
    int32_t inputChannels() const override { return 2; }
    int32_t outputChannels() const override { return 2; }
    int32_t latencySamples() const override { return 0; }
    void openEditor(const std::string&) override {}
    std::string getStateBase64() const override { return {}; }
    bool setStateBase64(const std::string&) override { return true; }
    std::vector<uint8_t> getLastEditorThumbnailPNG() const override { return {}; }
    std::string format() const override { return "vst3"; }
};

// Short name for the wire helper; the arguments are kind, source node, source channel, destination
// node, destination channel.
const auto& W = graphtest::Wire;

// Builds the spec first (nodes and the wires naming them by id), then one runtime object per spec
// node, and resolves the wires last. At least one source is needed, because the chain and the
// fallback output both refer to "s0". With 4 sources, 2 plug-ins, 1 mixer and 2 monitors the wires
// are 4 into the plug-ins, 8 into the mixer, 2 to the virtual output and 4 to the monitors: 18.
std::unique_ptr<VirtualDeviceRuntime> MakeDevice(int sources, int plugins, int mixers, int monitors, uint32_t frames) {
    VirtualDeviceSpec d;
    d.id = "bench";
    for (int s = 0; s < sources; ++s) {
        SourceSpec src;
        src.id = "s" + std::to_string(s);
        src.kind = 0;
        src.channels = 2;
        d.sources.push_back(src);
    }
    for (int p = 0; p < plugins; ++p) {
        VST3NodeSpec n;
        n.id = "p" + std::to_string(p);
        d.vst3Nodes.push_back(n);
        // Only the first plug-in takes source 0; each later one takes the plug-in before it,
        // channel by channel.
        for (uint32_t c = 0; c < 2; ++c)
            d.wires.push_back(p == 0 ? W(kWireSourceToVST3, "s0", c, n.id, c)
                                     : W(kWireVST3ToVST3, "p" + std::to_string(p - 1), c, n.id, c));
    }
    // `last` and the two wire kinds describe the current end of the signal path and must change
    // together: the kind has to match the type of node `last` names. The mixers, if there are
    // some, replace all three below.
    std::string last = plugins ? "p" + std::to_string(plugins - 1) : "s0";
    int32_t lastToOut = plugins ? kWireVST3ToVirtualOut : kWireSourceToVirtualOut;
    int32_t lastToMon = plugins ? kWireVST3ToPhysicalOut : kWireSourceToPhysicalOut;
    for (int m = 0; m < mixers; ++m) {
        MixerNodeSpec mix;
        mix.id = "m" + std::to_string(m);
        mix.channels.assign(8, MixerChannelSpec{0.7f, 0.0f, false});
        d.mixerNodes.push_back(mix);
        // Next free strip of this mixer. Inputs are added in pairs, so it stays even and the
        // `strip < 8` test below also leaves room for the second channel.
        uint32_t strip = 0;
        // Mixers are chained: each one after the first gives its strips 0 and 1 to the mixer
        // before it, and only the first takes the plug-in chain directly.
        if (m > 0) {
            d.wires.push_back(W(kWireMixerToMixer, "m" + std::to_string(m - 1), 0, mix.id, strip++));
            d.wires.push_back(W(kWireMixerToMixer, "m" + std::to_string(m - 1), 1, mix.id, strip++));
        } else if (plugins) {
            d.wires.push_back(W(kWireVST3ToMixer, last, 0, mix.id, strip++));
            d.wires.push_back(W(kWireVST3ToMixer, last, 1, mix.id, strip++));
        }
        // With plug-ins, source 0 is skipped because it already arrives through the chain. Sources
        // stop when the strips run out: with 4 sources and plug-ins, sources 1 to 3 fill strips 2
        // to 7; with 8 sources and no plug-ins, sources 0 to 3 fill all eight and the others get
        // no wire to the mixer.
        for (int s = plugins ? 1 : 0; s < sources && strip < 8; ++s) {
            d.wires.push_back(W(kWireSourceToMixer, "s" + std::to_string(s), 0, mix.id, strip++));
            d.wires.push_back(W(kWireSourceToMixer, "s" + std::to_string(s), 1, mix.id, strip++));
        }
    }
    if (mixers) {
        last = "m" + std::to_string(mixers - 1);
        lastToOut = kWireMixerToVirtualOut;
        lastToMon = kWireMixerToPhysicalOut;
    }
    // The virtual output is not a node of the spec, so its wires carry an empty destination id.
    for (uint32_t c = 0; c < 2; ++c) d.wires.push_back(W(lastToOut, last, c, "", c));
    for (int m = 0; m < monitors; ++m) {
        MonitorSpec mon;
        mon.id = "o" + std::to_string(m);
        d.monitors.push_back(mon);
        for (uint32_t c = 0; c < 2; ++c) d.wires.push_back(W(lastToMon, last, c, mon.id, c));
    }
    d.masterVolume = 0.9f;

    auto r = std::make_unique<VirtualDeviceRuntime>(d, frames);
    for (auto& n : d.vst3Nodes) {
        auto node = std::make_unique<VST3NodeRuntime>(n);
        node->host = std::make_unique<BenchGain>();
        r->vst3Nodes.push_back(std::move(node));
    }
    for (auto& m : d.mixerNodes) r->mixers.push_back(std::make_unique<MixerNodeRuntime>(m));
    for (auto& s : d.sources) r->sources.push_back(std::make_unique<SourceRuntime>(s));
    for (auto& m : d.monitors) {
        r->monitors.push_back(std::make_unique<MonitorRuntime>(m));
        // Set by hand, since no output device is started here that could do it.
        r->monitors.back()->isActive.store(true);
    }
    // Has to follow the loops above: the wires name nodes by id, and only now do all the runtime
    // nodes exist.
    r->resolveWires();
    return r;
}

// Owns the runtime and the planar buffers around it. In each two-channel vector the first f
// samples are the left channel and the next f the right, and the pointer arrays refer into them,
// so the vectors must not be resized after construction.
struct Device {
    std::unique_ptr<VirtualDeviceRuntime> runtime;
    std::vector<float> signal, out, monitorOut;
    std::vector<float*> outPtr, monitorPtr;
    std::vector<const float*> signalPtr;
    uint32_t frames;

    Device(int s, int p, int m, int o, uint32_t f) : runtime(MakeDevice(s, p, m, o, f)), frames(f) {
        signal.resize(2 * size_t(f));
        for (size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(float(i) * 0.01f) * 0.5f;
        signalPtr = {signal.data(), signal.data() + f};
        out.resize(2 * size_t(f));
        outPtr = {out.data(), out.data() + f};
        monitorOut.resize(2 * size_t(f));
        monitorPtr = {monitorOut.data(), monitorOut.data() + f};
        for (int k = 0; k < 2; ++k) cycle();  // fill the rings to their target
    }
    // The sources' devices write a block, the engine runs the cycle, the
    // monitors' devices read theirs.
    void cycle() {
        // The order matters: each source ring gets its block before the mix cycle, and the monitor
        // rings are read after it, so every ring gains and loses one block per cycle and its fill
        // holds steady.
        for (auto& s : runtime->sources) s->ring.writePlanar(signalPtr.data(), frames, 2);
        runtime->processMixCycle(nullptr, 0, outPtr.data(), 2, frames, frames);
        // The second `frames` is the latency offset, which makes the target fill two blocks, 128
        // frames at a block of 64. All monitors read into the same buffer, so it ends up holding
        // the last one's audio.
        for (auto& m : runtime->monitors) m->ring.readPlanar(monitorPtr.data(), 2, frames, frames, false);
    }
};

// The same sample arithmetic on plain arrays, with none of the graph's
// bookkeeping.
struct Floor {
    // The spare pair in `node` and `mix` keeps them non-empty with no plug-ins or mixers. `peaks`
    // has one slot per metered channel, 2 * (sources + plugins + mixers) + 2 in all, so the three
    // counts may add up to at most 127.
    uint32_t frames;
    int sources, plugins, mixers, monitors;
    std::vector<std::vector<float>> ring, src, node, mix, bus, mon;
    std::vector<float> peaks;
    Floor(int s, int p, int m, int o, uint32_t f)
        : frames(f), sources(s), plugins(p), mixers(m), monitors(o), ring(2 * s, std::vector<float>(2 * f + 2)),
          src(2 * s, std::vector<float>(f)), node(2 * (p + 1), std::vector<float>(f)), mix(2 * (m + 1), std::vector<float>(f)),
          bus(2, std::vector<float>(f)), mon(4 * (o + 1), std::vector<float>(f)), peaks(256) {}
    // Peak meter with decay: the block's largest magnitude, or 0.82 of the previous reading if
    // that is higher. After a reading of 0.5 a silent block gives 0.41.
    static float peak(const float* x, uint32_t n, float prev) {
        float p = 0.0f;
        for (uint32_t i = 0; i < n; ++i) p = std::max(p, std::fabs(x[i]));
        return std::max(p, prev * 0.82f);
    }
    // Runs the stages in the device's order. `meter` restarts at 0 and advances in a fixed order,
    // so each channel finds its own previous peak in the same slot on every run.
    void run(const float* const* signal) {
        int meter = 0;
        for (int s = 0; s < sources; ++s)
            for (int c = 0; c < 2; ++c) {
                float* r = ring[size_t(2 * s + c)].data();
                std::copy(signal[c], signal[c] + frames, r);
                float* dst = src[size_t(2 * s + c)].data();
                // Linear interpolation at fraction 0: the result equals r[i], but the subtraction
                // and multiply-add are still paid for. The last step reads r[frames], one past the
                // copied block, which the larger ring vector covers.
                for (uint32_t i = 0; i < frames; ++i) dst[i] = std::fma(0.0f, r[i + 1] - r[i], r[i]);
                { const size_t at = size_t(meter++); peaks[at] = peak(dst, frames, peaks[at]); }
            }
        for (int p = 0; p < plugins; ++p)
            for (int c = 0; c < 2; ++c) {
                const float* in = p ? node[size_t(2 * (p - 1) + c)].data() : src[size_t(c)].data();
                float* o = node[size_t(2 * p + c)].data();
                for (uint32_t i = 0; i < frames; ++i) o[i] = in[i] * 0.5f;
                { const size_t at = size_t(meter++); peaks[at] = peak(o, frames, peaks[at]); }
            }
        for (int m = 0; m < mixers; ++m) {
            float* l = mix[size_t(2 * m)].data();
            float* r = mix[size_t(2 * m + 1)].data();
            std::fill(l, l + frames, 0.0f);
            std::fill(r, r + frames, 0.0f);
            for (int k = 0; k < 8; ++k) {
                // Strips wrap around the source channels: one source gives 0, 1, 0, 1 and so on.
                // The inputs differ from the device's wiring, but the work is the same, since each
                // registered case with a mixer has all eight strips wired.
                const float* in = src[size_t(k % (2 * sources))].data();
                for (uint32_t i = 0; i < frames; ++i) {
                    l[i] = std::fma(in[i], 0.5f, l[i]);
                    r[i] = std::fma(in[i], 0.5f, r[i]);
                }
            }
            { const size_t at = size_t(meter++); peaks[at] = peak(l, frames, peaks[at]); }
            { const size_t at = size_t(meter++); peaks[at] = peak(r, frames, peaks[at]); }
        }
        const float* last = mixers ? mix[size_t(2 * (mixers - 1))].data() : src[0].data();
        for (int c = 0; c < 2; ++c) {
            float* b = bus[size_t(c)].data();
            // The factor matches the masterVolume MakeDevice sets.
            for (uint32_t i = 0; i < frames; ++i) b[i] = last[i] * 0.9f;
            { const size_t at = size_t(meter++); peaks[at] = peak(b, frames, peaks[at]); }
        }
        for (int o = 0; o < monitors; ++o)
            for (int c = 0; c < 2; ++c) {
                float* m = mon[size_t(2 * o + c)].data();
                std::copy(last, last + frames, m);
                // The pair just after the monitors' own buffers is scratch space shared by all of
                // them, which is why `mon` is sized beyond two per monitor.
                float* played = mon[size_t(2 * monitors + c)].data();
                for (uint32_t i = 0; i < frames; ++i) played[i] = std::fma(0.0f, m[i], m[i]);
            }
        benchmark::DoNotOptimize(peaks.data());
    }
};

// Mean seconds per Floor::run. The first 1000 runs are untimed, so first-touch memory and cold
// caches stay out of the figure.
double FloorSeconds(int s, int p, int m, int o, uint32_t f) {
    Floor floor(s, p, m, o, f);
    std::vector<float> signal(2 * size_t(f), 0.25f);
    const float* sig[2] = {signal.data(), signal.data() + f};
    const int iterations = 20000;
    for (int i = 0; i < 1000; ++i) floor.run(sig);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) floor.run(sig);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / iterations;
}

// The library's loop yields the reported time, while the counters come from a second loop of 20000
// cycles timed by hand, the same way and count as FloorSeconds, so that both sides of floorRatio
// are measured alike. That extra work lies outside the state loop and does not enter the reported
// time.
void BM_MixCycle(benchmark::State& state) {
    const int s = int(state.range(0)), p = int(state.range(1)), m = int(state.range(2)), o = int(state.range(3));
    const uint32_t f = uint32_t(state.range(4));
    Device device(s, p, m, o, f);
    for (auto _ : state) {
        device.cycle();
        benchmark::DoNotOptimize(device.out.data());
    }
    const auto start = std::chrono::steady_clock::now();
    const int iterations = 20000;
    for (int i = 0; i < iterations; ++i) device.cycle();
    const double cycle = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / iterations;
    // A block of 64 frames lasts 1.333 ms, so a cycle of 13.3 us gives a share of about 0.01; at
    // 1.0 the cycle would take the whole block period.
    state.counters["blockShare"] = cycle / (double(f) / 48000.0);
    state.counters["floorRatio"] = cycle / FloorSeconds(s, p, m, o, f);
    state.counters["wires"] = double(device.runtime->spec.wires.size());
}

// {sources, plug-ins, mixers, monitors, frames}
BENCHMARK(BM_MixCycle)
    ->ArgNames({"src", "plug", "mix", "mon", "frames"})
    ->Args({4, 2, 1, 2, 64})  // the realistic device
    ->Args({4, 2, 1, 2, 32})
    ->Args({4, 2, 1, 2, 256})
    ->Args({4, 2, 1, 2, 1024})
    ->Args({1, 0, 0, 0, 64})
    ->Args({8, 0, 1, 0, 64})
    ->Args({4, 8, 1, 2, 64})
    ->Args({4, 2, 4, 2, 64})
    ->Args({4, 2, 1, 8, 64});

}  // namespace

// Expands to main(), so it has to stay outside the unnamed namespace; the cases above register
// themselves during static initialisation, before it runs.
BENCHMARK_MAIN();
