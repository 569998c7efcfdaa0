// Capture of one running application's audio output through a process tap,
// and the list of running applications a user can capture.
//
// A capture gathers the audio process objects that belong to the
// application (the application, its helpers, and for the system web browser
// the shared web-content processes), makes a private stereo-mixdown tap of
// them, wraps the tap in a private aggregate device and runs an input-only
// device IO client on that device. Each cycle's captured channels go to the
// capture callback, which the graph points at a source's ring.
//
// A capture owns its tap, its aggregate device and its client and releases
// them in stop() and in its destructor, in the order client, aggregate
// device, tap. A start() that fails leaves nothing behind. While it takes up
// processes that started after its tap was made, it owns a second set (the
// replaced one) until the new one delivers.
//
// Threads: start(), stop(), setMuteWhenCapturing(), takeUpProcesses(),
// releaseReplaced() and the destructor run on the caller's thread (never
// concurrently); the capture callback runs on an aggregate device's IO
// thread, never on two at once, and must not block, lock or allocate.
// enumerateAudioProcesses() holds no state and may run on any thread but an
// IO thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CoreAudioDeviceClient.h"

namespace qev {

// One running application as the source picker lists it.
struct RunningAppInfo {
    std::int32_t pid = 0;
    std::string bundleID;         // may be empty
    std::string name;
    bool isAudioRunning = false;  // it, or a helper attributed to it, plays now

    bool operator==(const RunningAppInfo&) const = default;
};

class ProcessTapCapture {
public:
    // (channels, channel count, frames).
    using CaptureCallback =
        std::function<void(const float* const* channels, std::uint32_t channelCount, std::uint32_t frames)>;

    static constexpr const char* kAggregateName = "Tandrel Process Tap Aggregate";
    static constexpr const char* kAggregateUIDPrefix = "com.velmoraaudio.tandrel.tapagg.";

    ProcessTapCapture() = default;
    ~ProcessTapCapture();
    ProcessTapCapture(const ProcessTapCapture&) = delete;
    ProcessTapCapture& operator=(const ProcessTapCapture&) = delete;

    // The running applications: entries that play first, then by name
    // (byte order). Helper processes are folded into the application they
    // serve. Never fails: what cannot be read keeps its default.
    static std::vector<RunningAppInfo> enumerateAudioProcesses();

    // Releases what a previous start left, then captures the application
    // with `bundleID` (may be empty) and/or the process `pidHint` (0 or less:
    // unknown). False for an empty callback, for neither bundle id nor pid,
    // for nothing to tap, and when the tap, the aggregate device or the
    // client is refused; nothing is then left behind.
    bool start(const std::string& bundleID, std::int32_t pidHint, bool muteWhenCapturing,
               std::uint32_t bufferFrames, double sampleRate, CaptureCallback captureCallback);
    // Stores the flag; a running capture is restarted with it (the result is
    // that of the restart). True at once when the flag does not change.
    bool setMuteWhenCapturing(bool mute);
    // Starts again with the parameters of the last start: the application
    // may have audio processes now that it had none then, or new ones.
    bool restart();
    // True while the capture runs but none of the process objects it taps
    // is listed any more: the application quit (a process it starts anew is
    // not in this tap). A tap by bundle id takes new processes in itself and
    // never counts as deserted.
    bool processesGone() const;
    // True while the capture runs and a process of the application that has
    // audio is not in its tap: one that started after the tap was made (a
    // second process of the program, a helper that starts when it plays). A
    // process that a tap by bundle id takes in by itself does not count.
    bool missesProcesses() const;
    // Taps every process of the application anew without stopping what runs:
    // a new tap, aggregate device and client start beside the running ones,
    // which go on delivering until the new client delivers its first block
    // (at the switch one block may be repeated or left out). False, with the
    // running capture going on unchanged, when the capture does not run or
    // the new tap, aggregate device or client is refused. A set replaced
    // earlier that still waits for its successor is released first.
    bool takeUpProcesses();
    // Releases the set that takeUpProcesses() replaced, once the new one has
    // delivered (nothing to do otherwise).
    void releaseReplaced();
    // Stops the clients, destroys the aggregate devices and the taps. The
    // stored parameters stay.
    void stop();

    std::uint32_t tapID() const { return current().tapID; }
    std::uint32_t aggregateDeviceID() const { return current().aggregateDeviceID; }
    const CoreAudioDeviceClient& deviceClient() const { return current().client; }
    bool running() const { return current().client.running(); }
    const std::string& bundleID() const { return bundleID_; }
    std::int32_t pidHint() const { return pidHint_; }
    bool muteWhenCapturing() const { return muteWhenCapturing_; }
    std::uint32_t bufferFrames() const { return bufferFrames_; }
    double sampleRate() const { return sampleRate_; }

private:
    // What start() taps: process objects in ascending order, and the bundle
    // ids to tap by identifier.
    struct TapTargets {
        std::vector<std::uint32_t> processObjectIDs;
        std::set<std::string> bundleIDs;
    };
    TapTargets selectTargets() const;

    // One tap, the aggregate device that wraps it and the client reading it.
    struct Tapping {
        std::uint32_t tapID = 0;
        std::uint32_t aggregateDeviceID = 0;
        CoreAudioDeviceClient client;
        // What the tap holds: its process objects, and the bundle ids it
        // taps by identifier (empty unless it does).
        std::vector<std::uint32_t> objects;
        std::set<std::string> bundleIDs;
        // Told apart in the IO callbacks: a later set takes over from an
        // earlier one at its first block.
        std::uint64_t generation = 0;
    };
    // Makes the tap of `targets`, its aggregate device and starts the client
    // on it; false with nothing left behind when one is refused.
    bool open(Tapping& tapping, const TapTargets& targets);
    // Stops the client, destroys the aggregate device, then the tap.
    static void release(Tapping& tapping);
    // IO thread: hands a block of `generation` to the callback while that
    // set is the newest one that delivered.
    void deliver(std::uint64_t generation, const float* const* input, std::uint32_t channels,
                 std::uint32_t frames);
    const Tapping& current() const { return tappings_[current_]; }
    Tapping& replaced() { return tappings_[1 - current_]; }

    std::array<Tapping, 2> tappings_;
    std::size_t current_ = 0;
    std::uint64_t generations_ = 0;
    // The generation whose blocks reach the callback, and a flag held while
    // a block is handed over (a set that finds it held leaves its block: the
    // other set delivers the same moment).
    std::atomic<std::uint64_t> writer_{0};
    std::atomic<bool> writing_{false};
    std::string bundleID_;
    std::int32_t pidHint_ = 0;
    bool muteWhenCapturing_ = false;
    std::uint32_t bufferFrames_ = 128;
    double sampleRate_ = 48000.0;
    CaptureCallback captureCallback_;
};

}  // namespace qev
