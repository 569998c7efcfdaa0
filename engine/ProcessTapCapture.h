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
// device, tap. A start() that fails leaves nothing behind.
//
// Threads: start(), stop(), setMuteWhenCapturing() and the destructor run
// on the caller's thread (never concurrently); the capture callback runs on
// the aggregate device's IO thread and must not block, lock or allocate.
// enumerateAudioProcesses() holds no state and may run on any thread but an
// IO thread.
#pragma once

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
    // Stops the client, destroys the aggregate device and the tap. The
    // stored parameters stay.
    void stop();

    std::uint32_t tapID() const { return tapID_; }
    std::uint32_t aggregateDeviceID() const { return aggregateDeviceID_; }
    const CoreAudioDeviceClient& deviceClient() const { return client_; }
    bool running() const { return client_.running(); }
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

    std::uint32_t tapID_ = 0;
    std::uint32_t aggregateDeviceID_ = 0;
    CoreAudioDeviceClient client_;
    std::string bundleID_;
    std::int32_t pidHint_ = 0;
    bool muteWhenCapturing_ = false;
    std::uint32_t bufferFrames_ = 128;
    double sampleRate_ = 48000.0;
    CaptureCallback captureCallback_;
    // What the running tap holds: its process objects, or bundle ids.
    std::vector<std::uint32_t> tappedObjects_;
    bool tapsByBundleID_ = false;
};

}  // namespace qev
