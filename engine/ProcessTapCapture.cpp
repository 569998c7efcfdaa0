/*
 * Lists applications and captures the sound of one of them through a process tap inside a private
 * aggregate device. start stores the request and selectTargets turns it into processes and bundle
 * ids; open then builds tap, device and IO client in that order, and release takes them down in
 * reverse. Two slots let takeUpProcesses bring up a replacement while the current tap still
 * delivers. Blocks of both pass through deliver, which hands over by generation number at the
 * replacement's first block; only then does releaseReplaced free the old slot.
 */
#include "ProcessTapCapture.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "HalProperties.h"
#include "hal/HalClient.h"
#include "hal/HalTap.h"
#include "hal/HalWorkspace.h"
#include "model/Uuid.h"

namespace qev {

namespace {

// Ancestors a parent walk checks when listing applications, and when
// selecting the processes of a capture (after the process itself).
constexpr int kListingAncestors = 8;
constexpr int kCaptureAncestors = 7;

// The status of the read is dropped; callers look only at whether the text is empty.
std::string readString(std::uint32_t object, HalSelector selector)
{
    std::string text;
    halprop::readString(object, selector, text);
    return text;
}

// The system's process objects; false when the list cannot be read.
bool readProcessObjects(std::vector<std::uint32_t>& ids)
{
    return halprop::readIDs(kHalSystemObject, kHalSystemPropProcessObjectList, kHalScopeGlobal, ids);
}

// The parent of `pid` from its BSD record, accepted only whole.
bool parentOf(pid_t pid, pid_t& parent)
{
    HalProcBSDInfo info{};
    if (HalProcPidInfo(pid, kHalProcPidTBSDInfo, 0, &info, sizeof info) != static_cast<int>(sizeof info)) {
        return false;
    }
    parent = static_cast<pid_t>(info.parentPID);
    return true;
}

// Walks up from `pid` through at most `ancestors` parents (parent first) and
// returns the first one in `wanted`, 0 when the walk ends without one: a
// record that cannot be read, a parent of 1 or less, or a process that is
// its own parent.
pid_t ancestorIn(pid_t pid, const std::set<pid_t>& wanted, int ancestors)
{
    // The starting pid itself is never tested. With parents 500 -> 400 -> 300 and 300 wanted, the
    // first step moves to 400 and the second returns 300; with one ancestor allowed the result is
    // 0.
    pid_t current = pid;
    for (int i = 0; i < ancestors; ++i) {
        pid_t parent = 0;
        if (!parentOf(current, parent) || parent <= 1 || parent == current) {
            return 0;
        }
        if (wanted.count(parent)) {
            return parent;
        }
        current = parent;
    }
    return 0;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---- Listing running applications ----

std::vector<RunningAppInfo> ProcessTapCapture::enumerateAudioProcesses()
{
    const pid_t self = getpid();
    // Keyed by pid, so a second object with the same pid replaces the first, and the final stable
    // sort leaves equal names in pid order.
    std::map<std::int32_t, RunningAppInfo> entries;

    // Audio processes.
    std::vector<std::uint32_t> objects;
    if (readProcessObjects(objects)) {
        for (std::uint32_t object : objects) {
            std::int32_t pid = 0;
            if (!halprop::readValue(object, kHalProcessPropPID, kHalScopeGlobal, pid) || pid == self) {
                continue;
            }
            RunningAppInfo entry;
            entry.pid = pid;
            entry.bundleID = readString(object, kHalProcessPropBundleID);
            std::uint32_t playing = 0;
            if (halprop::readValue(object, kHalProcessPropIsRunningOutput, kHalScopeGlobal, playing)) {
                entry.isAudioRunning = playing != 0;
            }
            // The process object's bundle id wins over the workspace's, which only fills a gap.
            // For the name the workspace comes first, then the bundle id, then the pid.
            HalRunningApplication app;
            if (HalRunningApplicationWithPID(pid, &app)) {
                if (entry.bundleID.empty() && !app.bundleIdentifier.empty()) {
                    entry.bundleID = app.bundleIdentifier;
                }
                if (!app.localizedName.empty()) {
                    entry.name = app.localizedName;
                }
            }
            if (entry.name.empty()) {
                entry.name = !entry.bundleID.empty() ? entry.bundleID : "Process " + std::to_string(pid);
            }
            entries[pid] = entry;
        }
    }

    // Keeps an application from being listed again under another pid when one of its processes
    // already has an entry.
    std::set<std::string> knownBundleIDs;
    for (const auto& [pid, entry] : entries) {
        if (!entry.bundleID.empty()) {
            knownBundleIDs.insert(entry.bundleID);
        }
    }

    // Regular applications not seen yet, and the owners helpers can be
    // attributed to.
    std::map<std::string, pid_t> ownerByBundleID;
    std::set<pid_t> regularPIDs;
    for (const HalRunningApplication& app : HalWorkspaceRunningApplications()) {
        if (app.pid == self || app.activationPolicy != kHalActivationPolicyRegular) {
            continue;
        }
        const std::string& bundleID = app.bundleIdentifier;
        if (!bundleID.empty() && !entries.count(app.pid) && !knownBundleIDs.count(bundleID)) {
            entries[app.pid] = {app.pid, bundleID, app.localizedName.empty() ? bundleID : app.localizedName, false};
            knownBundleIDs.insert(bundleID);
        }
        if (!bundleID.empty()) {
            // When several instances share a bundle id, the last one enumerated becomes the owner.
            ownerByBundleID[bundleID] = app.pid;
        }
        // Applications without a bundle id are included, so the parent walk can still find them
        // although the prefix match cannot.
        regularPIDs.insert(app.pid);
    }

    // Helpers go to the application they serve: an ancestor that is a
    // regular application, else the application whose bundle id (plus ".")
    // begins theirs.
    std::set<std::int32_t> attributed;
    for (auto& [pid, entry] : entries) {
        if (regularPIDs.count(pid)) {
            continue;
        }
        pid_t owner = ancestorIn(pid, regularPIDs, kListingAncestors);
        if (owner == 0 && !entry.bundleID.empty()) {
            for (const auto& [bundleID, ownerPID] : ownerByBundleID) {
                // The added dot keeps "com.a.play" from claiming "com.a.player". The map is
                // ordered, so of several matching prefixes the shortest is met first and wins.
                if (startsWith(entry.bundleID, bundleID + ".")) {
                    owner = ownerPID;
                    break;
                }
            }
        }
        // An owner can lack an entry, for example a second instance whose bundle id was already
        // known. The helper then stays in the list under its own name.
        auto ownerEntry = owner >= 1 ? entries.find(owner) : entries.end();
        if (ownerEntry == entries.end()) {
            continue;
        }
        // If helper 501 plays while its application 500 is idle, 500 is marked as playing and 501
        // is left out, so the sound remains visible in the list.
        if (entry.isAudioRunning) {
            ownerEntry->second.isAudioRunning = true;
        }
        attributed.insert(pid);
    }

    std::vector<RunningAppInfo> list;
    for (const auto& [pid, entry] : entries) {
        if (attributed.count(pid)) {
            continue;
        }
        if (!entry.isAudioRunning && startsWith(entry.bundleID, "com.apple.WebKit")) {
            continue;  // idle shared web-content processes
        }
        list.push_back(entry);
    }
    std::stable_sort(list.begin(), list.end(), [](const RunningAppInfo& a, const RunningAppInfo& b) {
        if (a.isAudioRunning != b.isAudioRunning) {
            return a.isAudioRunning;
        }
        return a.name < b.name;  // byte order: char_traits<char> compares as unsigned char
    });
    return list;
}

// ---- Capturing ----

ProcessTapCapture::~ProcessTapCapture()
{
    // The client's callback holds a pointer to this object, so the clients are stopped before the
    // members go away.
    stop();
}

ProcessTapCapture::TapTargets ProcessTapCapture::selectTargets() const
{
    TapTargets targets;
    std::set<pid_t> targetPIDs;
    if (pidHint_ > 0) {
        targetPIDs.insert(pidHint_);
    }
    if (!bundleID_.empty()) {
        // These ids are named whether or not such processes run, which lets open create a tap by
        // bundle id before the application has a process object.
        targets.bundleIDs = {bundleID_, bundleID_ + ".helper", bundleID_ + ".helper.renderer",
                             bundleID_ + ".helper.plugin"};
        // The WebKit ids do not begin with "com.apple.Safari.", so the prefix test below cannot
        // find them.
        if (bundleID_ == "com.apple.Safari") {
            targets.bundleIDs.insert("com.apple.WebKit.WebContent");
            targets.bundleIDs.insert("com.apple.WebKit.GPU");
        }
        for (const HalRunningApplication& app : HalWorkspaceRunningApplications()) {
            if (app.bundleIdentifier == bundleID_) {
                targetPIDs.insert(app.pid);
            }
        }
    }

    const pid_t self = getpid();
    std::vector<std::uint32_t> objects;
    readProcessObjects(objects);  // an unreadable list selects nothing
    for (std::uint32_t object : objects) {
        std::int32_t pid = 0;
        if (!halprop::readValue(object, kHalProcessPropPID, kHalScopeGlobal, pid) || pid == self) {
            continue;
        }
        const std::string objectBundleID = readString(object, kHalProcessPropBundleID);
        // Three tests select a process: its pid is the hint, its bundle id equals or extends the
        // requested one, or it is or descends from a target pid. The last catches helpers with
        // unrelated bundle ids.
        bool selected = pidHint_ > 0 && pid == pidHint_;
        selected = selected || (!bundleID_.empty() &&
                                (objectBundleID == bundleID_ || startsWith(objectBundleID, bundleID_ + ".")));
        selected = selected || (!targetPIDs.empty() && pid > 1 &&
                                (targetPIDs.count(pid) || ancestorIn(pid, targetPIDs, kCaptureAncestors) != 0));
        if (!selected) {
            continue;
        }
        targets.processObjectIDs.push_back(object);
        // Ids found through a pid or a parent join the set too, so a tap by bundle id also covers
        // those helpers.
        if (!objectBundleID.empty()) {
            targets.bundleIDs.insert(objectBundleID);
        }
    }
    // missesProcesses runs a binary search over this list once open has stored it, so it has to be
    // sorted.
    std::sort(targets.processObjectIDs.begin(), targets.processObjectIDs.end());
    return targets;
}

bool ProcessTapCapture::start(const std::string& bundleID, std::int32_t pidHint, bool muteWhenCapturing,
                              std::uint32_t bufferFrames, double sampleRate, CaptureCallback captureCallback)
{
    // Stopping comes before the argument check, so a rejected start also ends a running capture.
    // It also comes before captureCallback_ is replaced, which the clients' callbacks read.
    stop();
    if (!captureCallback || (pidHint <= 0 && bundleID.empty())) {
        return false;
    }
    bundleID_ = bundleID;
    pidHint_ = pidHint;
    muteWhenCapturing_ = muteWhenCapturing;
    bufferFrames_ = bufferFrames;
    sampleRate_ = sampleRate;
    captureCallback_ = std::move(captureCallback);
    // When open fails, the stored request stays, so restart can try again with it.
    return open(tappings_[current_], selectTargets());
}

// Expects a released slot. On failure whatever was already built is released again, so the slot is
// left empty.
bool ProcessTapCapture::open(Tapping& tapping, const TapTargets& targets)
{
    // Taps by bundle identifier (and process restore) exist from system
    // version 26 on.
    const bool byBundleID = HalSystemOSVersionAtLeast(26, 0) && !targets.bundleIDs.empty();
    // Without process objects only a tap by bundle id can work; it waits for processes that appear
    // later.
    if (targets.processObjectIDs.empty() && !byBundleID) {
        return false;
    }
    std::vector<const char*> bundleIDs;
    if (byBundleID) {
        for (const std::string& id : targets.bundleIDs) {
            bundleIDs.push_back(id.c_str());
        }
    }
    // Links the two objects: the aggregate's tap list names the tap by this UUID. The description
    // holds bare pointers into these strings and into targets, which outlive the create call.
    const std::string tapUUID = tandrel::newUUIDText();
    const std::string tapName = "Tandrel Tap (" + (bundleID_.empty() ? std::string("pid") : bundleID_) + ")";
    HalTapDescription description;
    HalTapDescriptionInitStereoMixdown(&description, targets.processObjectIDs.data(),
                                       static_cast<std::uint32_t>(targets.processObjectIDs.size()));
    description.bundleIDs = bundleIDs.data();
    description.bundleIDCount = static_cast<std::uint32_t>(bundleIDs.size());
    description.processRestoreEnabled = byBundleID;
    description.uuid = tapUUID.c_str();
    description.name = tapName.c_str();
    description.isPrivate = true;
    description.muteBehavior = muteWhenCapturing_ ? kHalTapMutedWhenTapped : kHalTapUnmuted;

    HalObjectID tap = 0;
    if (HalHardwareCreateProcessTap(&description, &tap) != kHalNoError || tap == 0) {
        return false;
    }
    // Stored at once, so that release can destroy the tap if a later step fails.
    tapping.tapID = tap;
    tapping.objects = targets.processObjectIDs;
    // A non-empty set marks a tap by bundle id; processesGone and missesProcesses decide by it.
    tapping.bundleIDs = byBundleID ? targets.bundleIDs : std::set<std::string>{};

    const nlohmann::json aggregate = {
        {"name", kAggregateName},
        {"uid", std::string(kAggregateUIDPrefix) + tandrel::newUUIDText()},
        {"private", true},
        {"tapautostart", true},
        {"taps", nlohmann::json::array({{{"uid", tapUUID}, {"drift", true}}})},
    };
    HalObjectID device = 0;
    if (HalHardwareCreateAggregateDevice(aggregate.dump().c_str(), &device) != kHalNoError || device == 0) {
        release(tapping);
        return false;
    }
    tapping.aggregateDeviceID = device;

    // Assigned before the client starts, because the callback captures it and blocks may arrive
    // before start returns. A number used up by a failed open does no harm: deliver compares only
    // which is greater.
    tapping.generation = ++generations_;
    const bool started = tapping.client.start(
        tapping.aggregateDeviceID, bufferFrames_, sampleRate_, true, false,
        [this, generation = tapping.generation](const float* const* input, std::uint32_t inputChannels,
                                                float* const*, std::uint32_t, std::uint32_t frames) {
            // A block without input channels is dropped here, so it cannot make a new tap the
            // writer before it has sound to deliver.
            if (inputChannels != 0) {
                deliver(generation, input, inputChannels, frames);
            }
        });
    if (!started) {
        release(tapping);
        return false;
    }
    return true;
}

// Two taps may call this from different threads during a handover. With writer_ at 3, the first
// block of generation 4 raises it to 4, and later blocks of generation 3 return at the first
// check.
void ProcessTapCapture::deliver(std::uint64_t generation, const float* const* input, std::uint32_t channels,
                                std::uint32_t frames)
{
    if (generation < writer_.load(std::memory_order_acquire)) {
        return;  // replaced: its successor delivers
    }
    // A try-lock: while the other tap is inside the callback, this block is dropped instead of
    // making an IO thread wait.
    if (writing_.exchange(true, std::memory_order_acquire)) {
        return;
    }
    // Read again because the writer may have changed between the first check and taking the flag.
    // Relaxed order is enough: writer_ is stored with the flag held, and the exchange acquires
    // what the previous holder released.
    const std::uint64_t writer = writer_.load(std::memory_order_relaxed);
    if (generation >= writer) {
        if (generation > writer) {
            writer_.store(generation, std::memory_order_release);  // the new tap's first block
        }
        if (captureCallback_) {
            captureCallback_(input, channels, frames);
        }
    }
    writing_.store(false, std::memory_order_release);
}

bool ProcessTapCapture::setMuteWhenCapturing(bool mute)
{
    if (mute == muteWhenCapturing_) {
        return true;
    }
    muteWhenCapturing_ = mute;
    if (!running()) {
        return true;  // taken up by the next start
    }
    // Copied because start moves its argument into captureCallback_. The mute behavior is fixed in
    // the tap's description, so changing it takes a new tap; if that fails, the capture stays
    // stopped.
    CaptureCallback callback = captureCallback_;
    return start(bundleID_, pidHint_, mute, bufferFrames_, sampleRate_, std::move(callback));
}

// Selects the processes afresh but stops the old tap first, so the sound is interrupted, unlike
// with takeUpProcesses.
bool ProcessTapCapture::restart()
{
    CaptureCallback callback = captureCallback_;
    return start(bundleID_, pidHint_, muteWhenCapturing_, bufferFrames_, sampleRate_, std::move(callback));
}

bool ProcessTapCapture::processesGone() const
{
    const Tapping& tapping = current();
    // A tap by bundle id never counts as gone, since it can take in processes started later.
    if (!tapping.client.running() || !tapping.bundleIDs.empty()) {
        return false;
    }
    std::vector<std::uint32_t> objects;
    if (!readProcessObjects(objects)) {
        return false;  // unknown: keep what runs
    }
    // One survivor is enough to keep the capture: tapped {40, 41} against a system list of {41,
    // 60} gives false.
    return std::none_of(tapping.objects.begin(), tapping.objects.end(), [&](std::uint32_t object) {
        return std::find(objects.begin(), objects.end(), object) != objects.end();
    });
}

bool ProcessTapCapture::missesProcesses() const
{
    const Tapping& tapping = current();
    if (!tapping.client.running()) {
        return false;
    }
    // Only additions count. With {40, 41} tapped and {41, 52} selected, 52 gives true unless the
    // tap covers its bundle id; the vanished 40 is ignored.
    for (std::uint32_t object : selectTargets().processObjectIDs) {
        if (std::binary_search(tapping.objects.begin(), tapping.objects.end(), object)) {
            continue;
        }
        if (!tapping.bundleIDs.empty() && tapping.bundleIDs.count(readString(object, kHalProcessPropBundleID))) {
            continue;  // the tap takes it in by its bundle id
        }
        return true;
    }
    return false;
}

bool ProcessTapCapture::takeUpProcesses()
{
    if (!running()) {
        return false;
    }
    Tapping& next = replaced();
    // The spare slot may still hold the tap from an earlier handover, so it is emptied before
    // reuse.
    release(next);
    if (!open(next, selectTargets())) {
        return false;
    }
    // Switched only after open succeeds; on failure the current tap goes on untouched. The old tap
    // keeps delivering after the switch until the new one's first block.
    current_ = 1 - current_;
    return true;
}

void ProcessTapCapture::releaseReplaced()
{
    // Reached once the current tap has delivered a block. Until then the replaced tap is still the
    // one being heard and has to stay.
    if (writer_.load(std::memory_order_acquire) >= current().generation) {
        release(replaced());
    }
}

// Order matters: the client runs on the aggregate device, and the device contains the tap, so each
// goes before what it uses. Zeroed ids make a repeated release skip the destroy calls.
void ProcessTapCapture::release(Tapping& tapping)
{
    tapping.client.stop();
    if (tapping.aggregateDeviceID != 0) {
        HalHardwareDestroyAggregateDevice(tapping.aggregateDeviceID);
        tapping.aggregateDeviceID = 0;
    }
    if (tapping.tapID != 0) {
        HalHardwareDestroyProcessTap(tapping.tapID);
        tapping.tapID = 0;
    }
    tapping.objects.clear();
    tapping.bundleIDs.clear();
}

// Empties both slots, since a handover may be under way. The request fields and callback are kept,
// which restart relies on.
void ProcessTapCapture::stop()
{
    release(replaced());
    release(tappings_[current_]);
}

}  // namespace qev
