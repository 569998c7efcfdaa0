// Clock-drift behaviour of qev::ChannelRingBuffer.
//
// One ring is written on one device clock and read on another whose rate
// deviates by a number of ppm. A discrete-event schedule in virtual time runs
// 30 minutes of both clocks at 48 kHz: each writer and reader cycle happens at
// its due time (block / rate after the previous one), the earlier first, the
// writer first on a tie. After a settling minute the program measures the
// fill the reader sees before each read (as deviation from its target of one
// block plus the latency offset), the underruns, overruns and resyncs, and
// the range of the resampling ratio.
//
// The "Drift" cases try fixed offsets with a reader that reads from the
// start; the "GraphRule" cases (marked * in the table) run a ring as the
// router graph does: the offset qev::ringLatencyOffset() gives for the two
// blocks, and reads that start once the ring holds the target.
//
// Each case is one benchmark (wall time = simulation cost) with the figures
// as counters; a table of all cases is printed at the end.
#include "ChannelRingBuffer.h"
#include "RingLatency.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double kSampleRate = 48000.0;
constexpr double kDurationSeconds = 30.0 * 60.0;
constexpr double kSettlingSeconds = 60.0;
constexpr std::uint32_t kChannels = 2;
constexpr double kPi = 3.14159265358979323846;

struct DriftCase {
    std::uint32_t writerBlock;
    std::uint32_t readerBlock;
    std::uint32_t latencyOffset;
    double readerPpm;  // reader clock rate relative to the writer's, in ppm
    bool gated;        // reads start once the ring holds the target, as the graph's do
};

struct DriftResult {
    DriftCase setup;
    std::uint64_t reads = 0;
    double fillMeanDeviation = 0.0;
    double fillMaxDeviation = 0.0;  // largest absolute deviation from the target
    double fillMin = 0.0;
    double fillMax = 0.0;
    std::uint64_t underruns = 0;
    std::uint64_t overruns = 0;
    std::uint64_t resyncs = 0;
    double ratioMin = 0.0;
    double ratioMax = 0.0;
    double ratioMeanPpm = 0.0;  // mean ratio - 1, in ppm
};

std::vector<DriftResult>& results()
{
    static std::vector<DriftResult> all;
    return all;
}

class Block {
public:
    Block(std::uint32_t frames) : data_(kChannels, std::vector<float>(frames))
    {
        for (auto& channel : data_) {
            pointers_.push_back(channel.data());
        }
    }
    std::vector<float>& operator[](std::size_t c) { return data_[c]; }
    float* const* channels() { return pointers_.data(); }

private:
    std::vector<std::vector<float>> data_;
    std::vector<float*> pointers_;
};

DriftResult simulate(const DriftCase& c)
{
    qev::ChannelRingBuffer ring(kChannels);
    qev::RingReadGate gate;
    Block input(c.writerBlock);
    Block output(c.readerBlock);
    // One period of a 1 kHz tone, as a device would deliver it.
    float tone[48];
    for (std::uint32_t i = 0; i < 48; ++i) {
        tone[i] = float(std::sin(2.0 * kPi * double(i) / 48.0));
    }

    const double writerPeriod = c.writerBlock / kSampleRate;
    const double readerPeriod = c.readerBlock / (kSampleRate * (1.0 + c.readerPpm * 1e-6));
    // The two devices start half a reader cycle apart.
    const double readerStart = 0.5 * readerPeriod;
    const double target = double(c.readerBlock) + c.latencyOffset;

    DriftResult r;
    r.setup = c;
    double fillSum = 0.0;
    double ratioSum = 0.0;
    std::uint64_t ratioReads = 0;
    r.fillMin = std::numeric_limits<double>::max();
    r.fillMax = 0.0;
    r.ratioMin = 2.0;
    r.ratioMax = 0.0;
    std::uint64_t underrunsAtSettle = 0, overrunsAtSettle = 0, resyncsAtSettle = 0;
    bool settled = false;

    std::uint64_t writes = 0, readsDone = 0;
    std::uint64_t signalFrame = 0;
    for (;;) {
        const double writeDue = writes * writerPeriod;
        const double readDue = readerStart + readsDone * readerPeriod;
        const double now = std::min(writeDue, readDue);
        if (now >= kDurationSeconds) {
            break;
        }
        if (!settled && now >= kSettlingSeconds) {
            settled = true;
            underrunsAtSettle = ring.underrunCount();
            overrunsAtSettle = ring.overrunCount();
            resyncsAtSettle = ring.resyncCount();
        }
        if (writeDue <= readDue) {
            for (std::uint32_t i = 0; i < c.writerBlock; ++i) {
                const float v = tone[(signalFrame + i) % 48];
                input[0][i] = v;
                input[1][i] = -v;
            }
            signalFrame += c.writerBlock;
            ring.writePlanar(input.channels(), c.writerBlock, kChannels);
            ++writes;
            continue;
        }
        const double fill = ring.availableFrames();
        const std::uint64_t underrunsBefore = ring.underrunCount();
        ++readsDone;
        if (c.gated && !gate.open(ring, c.readerBlock, c.latencyOffset)) {
            continue;
        }
        // Gated reads steer as the graph's do, by the mean of the fill's
        // sawtooth when the writer's blocks are larger.
        const std::uint32_t offset =
            c.gated ? qev::ringReadOffset(gate.bursts().steeringOffset(ring, c.readerBlock, c.latencyOffset))
                    : c.latencyOffset;
        ring.readPlanar(output.channels(), kChannels, c.readerBlock, offset, false);
        if (!settled) {
            continue;
        }
        ++r.reads;
        const double deviation = fill - target;
        fillSum += deviation;
        r.fillMaxDeviation = std::max(r.fillMaxDeviation, std::abs(deviation));
        r.fillMin = std::min(r.fillMin, fill);
        r.fillMax = std::max(r.fillMax, fill);
        if (ring.underrunCount() == underrunsBefore) {
            const double ratio = ring.lastRatio();
            r.ratioMin = std::min(r.ratioMin, ratio);
            r.ratioMax = std::max(r.ratioMax, ratio);
            ratioSum += ratio;
            ++ratioReads;
        }
        benchmark::DoNotOptimize(output[0][0]);
    }
    r.fillMeanDeviation = r.reads ? fillSum / double(r.reads) : 0.0;
    r.ratioMeanPpm = ratioReads ? (ratioSum / double(ratioReads) - 1.0) * 1e6 : 0.0;
    r.underruns = ring.underrunCount() - underrunsAtSettle;
    r.overruns = ring.overrunCount() - overrunsAtSettle;
    r.resyncs = ring.resyncCount() - resyncsAtSettle;
    return r;
}

void BM_Drift(benchmark::State& state, DriftCase c)
{
    DriftResult r;
    for (auto _ : state) {
        r = simulate(c);
    }
    state.counters["fill_mean_dev"] = r.fillMeanDeviation;
    state.counters["fill_max_dev"] = r.fillMaxDeviation;
    state.counters["underruns"] = double(r.underruns);
    state.counters["overruns"] = double(r.overruns);
    state.counters["resyncs"] = double(r.resyncs);
    state.counters["ratio_min_ppm"] = (r.ratioMin - 1.0) * 1e6;
    state.counters["ratio_max_ppm"] = (r.ratioMax - 1.0) * 1e6;
    state.counters["ratio_mean_ppm"] = r.ratioMeanPpm;
    results().push_back(r);
}

void registerCases()
{
    struct Blocks {
        std::uint32_t writer, reader, offset;
    };
    // Equal blocks with the engine's own offset of one block, with two frames
    // more and with one and a half blocks; a writer with larger blocks than
    // the reader (with the reader's and with the writer's block as offset);
    // and the reverse.
    const Blocks blockSets[] = {{256, 256, 256}, {256, 256, 258}, {256, 256, 384},
                                {512, 64, 64},   {512, 64, 512},  {64, 512, 512}};
    const double ppms[] = {0, 100, -100, 300, -300, 1000, -1000};
    auto add = [](const DriftCase& c, const char* group) {
        const std::string name = std::string(group) + "/w" + std::to_string(c.writerBlock) + "_r" +
                                 std::to_string(c.readerBlock) + "_off" + std::to_string(c.latencyOffset) +
                                 "/ppm:" + std::to_string(int(c.readerPpm));
        benchmark::RegisterBenchmark(name.c_str(), BM_Drift, c)->Iterations(1)->Unit(benchmark::kMillisecond);
    };
    for (const Blocks& b : blockSets) {
        for (double ppm : ppms) {
            add({b.writer, b.reader, b.offset, ppm, false}, "Drift");
        }
    }
    // The router graph's rings: the offset of its rule for the two blocks,
    // and reads that start once the ring holds the target.
    const std::pair<std::uint32_t, std::uint32_t> graphBlocks[] = {{64, 64}, {256, 256}, {512, 64}, {64, 512}, {128, 64}};
    for (const auto& [writer, reader] : graphBlocks) {
        for (double ppm : ppms) {
            add({writer, reader, qev::ringLatencyOffset(reader, writer), ppm, true}, "GraphRule");
        }
    }
}

void printTable()
{
    if (results().empty()) {
        return;
    }
    std::printf("\nDrift over %.0f simulated minutes at %.0f Hz, figures after the first %.0f s\n",
                kDurationSeconds / 60.0, kSampleRate, kSettlingSeconds);
    std::printf("%-6s %-6s %-7s %6s | %9s %8s %7s %7s | %9s %9s %9s | %8s %8s %8s\n", "writer", "reader", "offset",
                "ppm", "fill mean", "max |dev|", "min", "max", "underruns", "overruns", "resyncs", "ratio lo",
                "ratio hi", "mean");
    std::printf("%-6s %-6s %-7s %6s | %9s %8s %7s %7s | %9s %9s %9s | %8s %8s %8s\n", "", "", "", "", "dev", "",
                "fill", "fill", "", "", "", "ppm", "ppm", "ppm");
    for (const DriftResult& r : results()) {
        std::printf("%-6u %-6u %-6u%s %+6.0f | %+9.2f %8.0f %7.0f %7.0f | %9llu %9llu %9llu | %+8.0f %+8.0f %+8.1f\n",
                    r.setup.writerBlock, r.setup.readerBlock, r.setup.latencyOffset, r.setup.gated ? "*" : " ",
                    r.setup.readerPpm,
                    r.fillMeanDeviation, r.fillMaxDeviation, r.fillMin, r.fillMax,
                    static_cast<unsigned long long>(r.underruns), static_cast<unsigned long long>(r.overruns),
                    static_cast<unsigned long long>(r.resyncs), (r.ratioMin - 1.0) * 1e6, (r.ratioMax - 1.0) * 1e6,
                    r.ratioMeanPpm);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    registerCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printTable();
    return 0;
}
