/*
 * Turns audio-server properties into plain values for the engine and carries configuration text to
 * and from the driver. A device record is built property by property, from string, channel-count
 * and latency reads on one object id, and the enumeration repeats that for each id in the server's
 * list. Driver calls take two steps: the bundle id is translated into a plug-in object, then a
 * custom property is read or set on that object. The functions share no state of their own, so
 * they need no set order of calls.
 */
#include "CoreAudioSystem.h"

#include <cstring>

#include "HalProperties.h"
#include "hal/HalClient.h"

namespace qev {

namespace {

using halprop::address;
using halprop::hasProperty;
using halprop::readValue;

// A 32-bit value when the object has the property and the read succeeds.
bool readPresentU32(std::uint32_t object, HalSelector selector, HalScope scope, std::uint32_t& out)
{
    // The presence test comes first, so an absent property costs no read. On either failure `out`
    // keeps its old value, because readValue assigns only after a complete read.
    return hasProperty(object, selector, scope) && readValue(object, selector, scope, out);
}

// A result of 0 can be a real zero, a missing property or a failed read. Where that difference
// matters, call readPresentU32 instead.
std::uint32_t presentU32OrZero(std::uint32_t object, HalSelector selector, HalScope scope)
{
    std::uint32_t value = 0;
    return readPresentU32(object, selector, scope, value) ? value : 0;
}

// Reads a variable-size property into 8-byte-aligned words; false on any
// failure. `bytes` is the size the server wrote.
bool readVariable(std::uint32_t object, HalSelector selector, HalScope scope, std::vector<std::uint64_t>& words,
                  std::uint32_t& bytes)
{
    const HalPropertyAddress a = address(selector, scope);
    std::uint32_t size = 0;
    // Unlike readIDs, an empty property counts as a failure here.
    if (HalObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != kHalNoError || size == 0) {
        return false;
    }
    // The extra word rounds the division up: 12 bytes get 2 words, 16 bytes get 3. The read below
    // still passes the byte size, not the larger capacity.
    words.assign(size / sizeof(std::uint64_t) + 1, 0);
    if (HalObjectGetPropertyData(object, &a, 0, nullptr, &size, words.data()) != kHalNoError) {
        return false;
    }
    // The second call may have lowered the size, so callers must bound their parsing by `bytes`,
    // not by the vector's length.
    bytes = size;
    return true;
}

// The status is dropped on purpose: readIDs leaves this fresh list empty on failure, so callers
// see a failure and an empty list alike.
std::vector<std::uint32_t> readIDList(std::uint32_t object, HalSelector selector, HalScope scope)
{
    std::vector<std::uint32_t> ids;
    halprop::readIDs(object, selector, scope, ids);
    return ids;
}

// Translates a text (a UID or a bundle id) into an object through one of the
// system object's translate properties; 0 on any failure.
std::uint32_t translate(HalSelector selector, const std::string& text)
{
    HalStringRef string = HalStringCreateWithUTF8(text.data(), text.size());
    if (!string) {
        return 0;
    }
    const HalPropertyAddress a = address(selector);
    HalObjectID object = 0;
    std::uint32_t size = sizeof object;
    // The text travels as the property's qualifier: what is passed is the address and size of the
    // string reference, not its characters.
    const HalStatus status =
        HalObjectGetPropertyData(kHalSystemObject, &a, sizeof string, &string, &size, &object);
    // Released before the status is looked at, so success and failure both give the reference
    // back.
    HalRelease(string);
    return status == kHalNoError && size == sizeof object ? object : 0;
}

}  // namespace

bool CoreAudioSystem::isVirtualDriverUID(const std::string& uid)
{
    return uid.starts_with(kDriverUIDPrefix);
}

std::string CoreAudioSystem::GetDeviceStringProp(std::uint32_t object, HalSelector selector)
{
    if (!hasProperty(object, selector)) {
        return {};
    }
    std::string text;
    if (!halprop::readString(object, selector, text)) {
        return {};
    }
    // Like any C text, the value ends at its first NUL.
    text.resize(strnlen(text.c_str(), text.size()));
    return text;
}

std::uint32_t CoreAudioSystem::GetChannelCountForScope(std::uint32_t device, HalScope scope)
{
    std::vector<std::uint64_t> words;
    std::uint32_t bytes = 0;
    if (!readVariable(device, kHalPropStreamConfiguration, scope, words, bytes) ||
        bytes < offsetof(HalBufferList, buffers)) {
        return 0;
    }
    const auto* list = reinterpret_cast<const HalBufferList*>(words.data());
    // Only the buffers that were really written count.
    const std::size_t fit = (bytes - offsetof(HalBufferList, buffers)) / sizeof(HalBuffer);
    // The list's own count is capped by what the bytes can hold: a count of 4 with room for 2
    // buffers reads 2, which keeps the loop inside the data.
    const std::size_t count = list->count < fit ? list->count : fit;
    std::uint32_t channels = 0;
    for (std::size_t i = 0; i < count; ++i) {
        channels += list->buffers[i].channels;
    }
    return channels;
}

std::uint32_t CoreAudioSystem::GetStreamLatencyForScope(std::uint32_t device, HalScope scope)
{
    // The scope only selects the input or output streams. The latency is then read from the stream
    // object itself, in global scope.
    const std::vector<std::uint32_t> streams = readIDList(device, kHalPropStreams, scope);
    if (streams.empty()) {
        return 0;
    }
    return presentU32OrZero(streams.front(), kHalPropLatency, kHalScopeGlobal);
}

bool CoreAudioSystem::getDeviceInfo(std::uint32_t deviceID, AudioDeviceInfo& info)
{
    if (deviceID == 0) {
        return false;
    }
    info.deviceID = deviceID;
    info.uid = GetDeviceStringProp(deviceID, kHalPropDeviceUID);
    info.name = GetDeviceStringProp(deviceID, kHalPropName);
    info.manufacturer = GetDeviceStringProp(deviceID, kHalPropManufacturer);
    info.inputChannels = GetChannelCountForScope(deviceID, kHalScopeInput);
    info.outputChannels = GetChannelCountForScope(deviceID, kHalScopeOutput);
    info.transportType = presentU32OrZero(deviceID, kHalPropTransportType, kHalScopeGlobal);
    info.isVirtualDriver = isVirtualDriverUID(info.uid);
    // The result is ignored because a failed read leaves the field alone: a fresh record keeps
    // 48000, a reused one its previous rate.
    readValue(deviceID, kHalPropNominalSampleRate, kHalScopeGlobal, info.sampleRate);
    if (!readPresentU32(deviceID, kHalPropBufferFrameSize, kHalScopeGlobal, info.bufferFrameSize)) {
        info.bufferFrameSize = 128;
    }
    // A device latency of 32 frames and a stream latency of 16 give 48. The safety offset is kept
    // apart and is not part of this sum.
    info.inputLatencyFrames = presentU32OrZero(deviceID, kHalPropLatency, kHalScopeInput) +
                              GetStreamLatencyForScope(deviceID, kHalScopeInput);
    info.outputLatencyFrames = presentU32OrZero(deviceID, kHalPropLatency, kHalScopeOutput) +
                               GetStreamLatencyForScope(deviceID, kHalScopeOutput);
    info.inputSafetyOffset = presentU32OrZero(deviceID, kHalPropSafetyOffset, kHalScopeInput);
    info.outputSafetyOffset = presentU32OrZero(deviceID, kHalPropSafetyOffset, kHalScopeOutput);
    // The other fields are filled even when this returns false.
    return !info.uid.empty();
}

std::vector<AudioDeviceInfo> CoreAudioSystem::enumerateDevices(bool includeHidden)
{
    std::vector<AudioDeviceInfo> devices;
    for (const std::uint32_t id : readIDList(kHalSystemObject, kHalPropDeviceList, kHalScopeGlobal)) {
        std::uint32_t hidden = 0;
        // A device counts as hidden only if the property is present, readable and nonzero;
        // otherwise it is listed.
        if (!includeHidden && readPresentU32(id, kHalPropIsHidden, kHalScopeGlobal, hidden) && hidden != 0) {
            continue;
        }
        // Declared inside the loop so that each device starts from the defaults and inherits
        // nothing from the one before.
        AudioDeviceInfo info;
        if (getDeviceInfo(id, info)) {
            devices.push_back(std::move(info));
        }
    }
    return devices;
}

std::uint32_t CoreAudioSystem::findDeviceByUID(const std::string& uid)
{
    if (uid.empty()) {
        return 0;
    }
    return translate(kHalSystemPropTranslateUIDToDevice, uid);
}

std::uint32_t CoreAudioSystem::findDriverPlugInObject()
{
    return translate(kHalPropTranslateBundleIDToPlugIn, kDriverBundleID);
}

bool CoreAudioSystem::isDriverInstalledAndLoaded(std::string* versionOut)
{
    const std::uint32_t plugIn = findDriverPlugInObject();
    if (plugIn == 0) {
        return false;
    }
    std::string version = GetDeviceStringProp(plugIn, kDriverVersionProperty);
    // Must be taken before the move below, which gives the text away.
    const bool loaded = !version.empty();
    if (versionOut) {
        *versionOut = std::move(version);
    }
    return loaded;
}

bool CoreAudioSystem::pushVirtualDevicesJSON(const std::string& json)
{
    const std::uint32_t plugIn = findDriverPlugInObject();
    if (plugIn == 0) {
        return false;
    }
    HalStringRef string = HalStringCreateWithUTF8(json.data(), json.size());
    if (!string) {
        return false;
    }
    const HalPropertyAddress a = address(kDriverConfigProperty);
    // The size is that of the reference, whatever the length of the JSON.
    const HalStatus status = HalObjectSetPropertyData(plugIn, &a, 0, nullptr, sizeof string, &string);
    HalRelease(string);
    return status == kHalNoError;
}

std::string CoreAudioSystem::fetchVirtualDevicesJSON()
{
    const std::uint32_t plugIn = findDriverPlugInObject();
    if (plugIn == 0) {
        return {};
    }
    return GetDeviceStringProp(plugIn, kDriverConfigProperty);
}

}  // namespace qev
