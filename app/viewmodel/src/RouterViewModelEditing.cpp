// The editing actions of the router view model: virtual devices, canvas
// layout, presets, sources, plug-in nodes, mixers, outputs and wires.
//
// Graph edits act on the selected device only and do nothing without one;
// refused edits are silent. Structural edits end in a push and an immediate
// save; continuous edits use the engine's live setters and are saved 0.35 s
// after the last change; edits the engine does not see are only saved later.
#include <QFile>
#include <QString>
#include <algorithm>
#include <cmath>
#include <limits>

#include "viewmodel/RouterViewModel.h"

namespace tandrel {

namespace {

// The upper bound that channelsClamped puts on source, physical output and virtual output widths.
constexpr std::int64_t kMaxChannels = 32;

// Names typed by the user lose white space and line breaks at both ends.
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// Decides when two names count as the same, both for numbering new devices and for overwriting a
// preset, so "Studio" and "studio" clash.
bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return QString::compare(QString::fromStdString(a), QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// 0...1; below 0 and not-a-number give 0.
float unitClamped(float value) { return value >= 0.0f ? std::min(value, 1.0f) : 0.0f; }

// A count of 0 or less becomes 1 and 64 becomes 32, so an audio device that reports no channels on
// the side in use still gets a card with one channel.
std::int64_t channelsClamped(std::int64_t count) { return std::clamp<std::int64_t>(count, 1, kMaxChannels); }

// a * b + c without overflow: the result saturates at the 64-bit limits.
std::int64_t saturatingMulAdd(std::int64_t a, std::int64_t b, std::int64_t c) {
  std::int64_t product = 0, sum = 0;
  // An overflowing product has no zero factor, so the signs of a and b alone tell which limit it
  // ran past.
  if (__builtin_mul_overflow(a, b, &product))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  // A sum can overflow only when product and c have the same sign, so the sign of c is enough to
  // choose the limit.
  if (__builtin_add_overflow(product, c, &sum))
    return c < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return sum;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) { return saturatingMulAdd(a, 1, b); }
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  // Negating the smallest 64-bit value would itself overflow, so this case is answered before the
  // -b below.
  if (b == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  return saturatingAdd(a, -b);
}

// A dragged coordinate: at least 8, and 8 for not-a-number.
double canvasCoordinate(double value) { return value >= 8.0 ? value : 8.0; }

// A card with just one of its two coordinates counts as unplaced, and placeColumn then overwrites
// both.
bool placed(const std::optional<double>& x, const std::optional<double>& y) { return x && y; }

// "Base", then "Base 2", "Base 3", ... until no device has the name (letter
// case ignored).
std::string uniqueDeviceName(const std::vector<VirtualDeviceModel>& devices, const std::string& base) {
  std::string candidate = base;
  // The list is finite, so some number is free and the loop ends. With "Studio" and "studio 2"
  // present, the base "Studio" is refused twice and "Studio 3" is returned.
  for (std::int64_t n = 2;; ++n) {
    const bool taken = std::any_of(devices.begin(), devices.end(),
                                   [&](const VirtualDeviceModel& d) { return equalIgnoringCase(d.name, candidate); });
    if (!taken) return candidate;
    candidate = base + " " + std::to_string(n);
  }
}

// The device graph of a new device: one pass-through source wired to the
// virtual output's first two channels.
VirtualDeviceModel newPassThruDevice(const std::string& name) {
  // The source is built first because both wires below need its id; the copy put into the device
  // keeps that id.
  const SourceModel source({.kind = SourceKind::passThru, .displayName = "Pass-Thru"});
  const std::string deviceId = newUUIDText();
  // Connects channel ch to the same channel of the virtual output. The virtual output has no node
  // id of its own, so its wires carry an empty dstNodeId.
  auto toVirtualOut = [&](std::int64_t ch) {
    return WireModel{.kind = WireKind::sourceToVirtualOut, .srcNodeId = source.id, .srcChannel = ch, .dstNodeId = "",
                     .dstChannel = ch};
  };
  return VirtualDeviceModel(
      {.id = deviceId, .name = name, .sources = {source}, .wires = {toVirtualOut(0), toVirtualOut(1)}});
}

WireModel newWire(WireKind kind, const std::string& src, std::int64_t srcCh, const std::string& dst,
                  std::int64_t dstCh) {
  return WireModel{.kind = kind, .srcNodeId = src, .srcChannel = srcCh, .dstNodeId = dst, .dstChannel = dstCh};
}

// Returns null for an unknown id. The pointer goes straight into the vector, so it must not be
// used after anything that adds, inserts or erases elements there.
template <class T>
T* findById(std::vector<T>& items, const std::string& id) {
  const auto found = std::find_if(items.begin(), items.end(), [&](const T& item) { return item.id == id; });
  return found == items.end() ? nullptr : &*found;
}

// Marks the wires whose dstChannel counts against the device's outputChannels;
// dropWiresBeyondVirtualOutput relies on it.
bool isVirtualOutKind(WireKind kind) {
  return kind == WireKind::sourceToVirtualOut || kind == WireKind::vst3ToVirtualOut ||
         kind == WireKind::mixerToVirtualOut;
}

}  // namespace

// The distance from a card's top to the next card: at least step, and more when the reported
// height plus the gap needs it. With a step of 0 it gives just height plus gap, or 0 when no
// height is known.
double RouterViewModel::cardStep(const VirtualDeviceModel& device, CanvasCard card, const std::string& nodeId,
                                 double step) const {
  const std::optional<double> height = reportedCardHeight(device, card, nodeId);
  return height ? std::max(step, *height + kCanvasCardGap) : step;
}

// Finds the y for one new card under a column. Two lower bounds apply: the lowest top plus step,
// and each known bottom edge plus the gap. With tops at 20 and 250 and step 230 the result is 480,
// unless a reported height reaches further down. The value first counts only when neither lowest
// nor the column supplies a y.
double RouterViewModel::placeBelow(const VirtualDeviceModel& device, const std::vector<ColumnCard>& column,
                                   std::optional<double> lowest, double first, double step) const {
  // Larger y is further down, so the lowest card is the one with the greatest y; cards without a y
  // are skipped.
  for (const ColumnCard& c : column)
    if (c.y && (!lowest || *c.y > *lowest)) lowest = c.y;
  double y = lowest ? *lowest + step : first;
  // A tall card higher up may reach below the lowest top, so every card is checked. One without a
  // reported height adds 0 here and leaves the result as it was.
  for (const ColumnCard& c : column)
    if (c.y) y = std::max(y, *c.y + cardStep(device, c.card, c.nodeId, 0.0));
  return y;
}

// Stores the callback that supplies card heights. It may be empty: reportedCardHeight then returns
// nothing and the layout falls back on fixed steps.
void RouterViewModel::setCanvasCardHeights(CanvasCardHeights heights) { canvasCardHeights_ = std::move(heights); }

std::optional<double> RouterViewModel::reportedCardHeight(const VirtualDeviceModel& device, CanvasCard card,
                                                          const std::string& nodeId) const {
  if (!canvasCardHeights_) return std::nullopt;
  const std::optional<double> height = canvasCardHeights_(device.id, card, nodeId);
  // An infinite or not-a-number height is treated as unknown, because it would otherwise spread
  // into the coordinates computed from it and be saved with them.
  return height && std::isfinite(*height) ? height : std::nullopt;
}

// Gives coordinates to the unplaced cards of one column and leaves placed ones where they are. The
// slots hold pointers to the cards' own coordinates, so the writes below change the device model
// although device is const here. The list taken holds top and bottom pairs that are already
// occupied, and may come in with entries from the caller.
void RouterViewModel::placeColumn(const VirtualDeviceModel& device, const std::vector<ColumnSlot>& cards, double x,
                                  double cursor, std::vector<std::pair<double, double>> taken) const {
  // What the cards placed before take of the column, as far as the canvas
  // reports their heights: an unplaced card goes below any of them it
  // would run into.
  for (const ColumnSlot& slot : cards) {
    // All placed cards are recorded before any card is positioned, so that an unplaced card also
    // avoids placed ones that come later in the list.
    if (!placed(*slot.x, *slot.y)) continue;
    if (const auto height = reportedCardHeight(device, slot.card, slot.nodeId)) {
      taken.emplace_back(**slot.y, **slot.y + *height + kCanvasCardGap);
    }
  }
  for (const ColumnSlot& slot : cards) {
    if (!placed(*slot.x, *slot.y)) {
      const std::optional<double> height = reportedCardHeight(device, slot.card, slot.nodeId);
      // The room the card needs: its real height plus the gap when known, otherwise its estimated
      // step.
      const double extent = height ? *height + kCanvasCardGap : slot.step;
      double y = cursor;
      // Moving below one range can run into another that was already checked, so the pass repeats
      // until nothing moves. Each move strictly increases y to one of a finite set of bottoms, so
      // it ends. With y 20, extent 237 and a range from 100 to 400, y becomes 400; ranges that
      // merely touch do not collide.
      for (bool moved = true; moved;) {
        moved = false;
        for (const auto& [top, bottom] : taken) {
          if (y < bottom && top < y + extent) {
            y = bottom;
            moved = true;
          }
        }
      }
      *slot.x = x;
      *slot.y = y;
      // The new card occupies its range too, so the cards after it keep clear of it.
      taken.emplace_back(y, y + extent);
      cursor = y;
    }
    // This runs for placed cards as well: they push the cursor down by their step as if stacked in
    // order, whatever their actual y is.
    cursor += cardStep(device, slot.card, slot.nodeId, slot.step);
  }
}

// Plug-ins and mixers share one canvas column, so both must be looked at when a new card of either
// kind is placed. Unplaced nodes come along without a y, and placeBelow ignores them.
std::vector<RouterViewModel::ColumnCard> RouterViewModel::processingColumn(const VirtualDeviceModel& device) {
  std::vector<ColumnCard> column;
  for (const auto& node : device.vst3Nodes) column.push_back({CanvasCard::plugin, node.id, node.canvasY});
  for (const auto& mixer : device.mixerNodes) column.push_back({CanvasCard::mixer, mixer.id, mixer.canvasY});
  return column;
}

void RouterViewModel::pushAndSave() {
  pushToEngine();
  saveConfig();
}

// Adds the device, selects it, pushes and saves. When it returns false the device list and the
// selection are unchanged, and the device passed in is discarded.
bool RouterViewModel::appendNewDevice(VirtualDeviceModel device) {
  // The driver publishes a fixed number of device pairs; a device beyond
  // them would exist in the document but never appear to other
  // applications, so it is refused with a message instead.
  if (devices_.size() >= kMaxVirtualDevices) {
    assignDeviceLimitMessage(std::string(kDeviceLimitMessage));
    return false;
  }
  // An addition that fits takes back the message left by an earlier refusal.
  if (deviceLimitMessage_) assignDeviceLimitMessage(std::nullopt);
  // The id is copied first because device is moved from on the next line, and the selection still
  // needs it.
  const std::string id = device.id;
  devices_.push_back(std::move(device));
  emit devicesChanged();
  assignSelectedDeviceId(id);
  // A selected wire would belong to the device that was selected before.
  assignSelectedWireId(std::nullopt);
  pushAndSave();
  return true;
}

// ---- Virtual devices ----------------------------------------------------------------

void RouterViewModel::addNewVirtualDevice() {
  // The number is the current device count plus one, so with two devices the new one is "Tandrel
  // Bus 3".
  appendNewDevice(newPassThruDevice("Tandrel Bus " + std::to_string(devices_.size() + 1)));
}

void RouterViewModel::deleteSelectedDevice() {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  devices_.erase(devices_.begin() + std::ptrdiff_t(*index));
  emit devicesChanged();
  // The old index now points at the following device, which becomes selected; after deleting the
  // last one, min falls back to its predecessor. Of three devices, deleting index 1 selects the
  // former third, deleting index 2 selects index 1. The empty list is handled first because size()
  // - 1 would wrap around.
  if (devices_.empty())
    assignSelectedDeviceId(std::nullopt);
  else
    assignSelectedDeviceId(devices_[std::min(*index, devices_.size() - 1)].id);
  // The selected wire and mixer went with the device, so neither id may stay selected.
  assignSelectedWireId(std::nullopt);
  assignSelectedMixerId(std::nullopt);
  pushAndSave();
}

// Works on the device with the given id, selected or not; an unknown id does nothing. The same
// holds for setDeviceMasterVolume, renameDevice and dismissPresetGuide.
void RouterViewModel::toggleDeviceEnabled(std::string deviceId) {
  const auto index = deviceIndex(deviceId);
  if (!index) return;
  editDevice(*index, [](VirtualDeviceModel& d) { d.enabled = !d.enabled; });
  pushAndSave();
}

void RouterViewModel::setDeviceMasterVolume(std::string deviceId, float volume) {
  const auto index = deviceIndex(deviceId);
  if (!index) return;
  // The clamped value goes to both the model and the engine, so what is heard and what is saved
  // agree.
  const float v = unitClamped(volume);
  editDevice(*index, [v](VirtualDeviceModel& d) { d.masterVolume = v; });
  env_.bridge->setMasterVolume(v, deviceId);
  scheduleSaveConfig();
}

void RouterViewModel::renameDevice(std::string deviceId, std::string name) {
  const auto index = deviceIndex(deviceId);
  if (!index) return;
  const std::string t = trimmed(name);
  // A name of nothing but white space leaves the old name in place.
  if (t.empty()) return;
  editDevice(*index, [&](VirtualDeviceModel& d) { d.name = t; });
  pushAndSave();
}

void RouterViewModel::renameSelectedDevice(std::string name) {
  if (selectedDeviceId_) renameDevice(std::string(*selectedDeviceId_), name);
}

// ---- Canvas layout and preset guide ---------------------------------------------------

void RouterViewModel::setDeviceAdvancedMode(bool on, std::optional<std::string> deviceId) {
  // An explicit deviceId takes precedence over the selection. Switching on places just the cards
  // that lack coordinates, in columns at x 24 for sources, 342 for plug-ins and mixers, and 660
  // for outputs. Switching off keeps the coordinates, so the layout returns the next time. The
  // result is saved at once but not pushed.
  const std::optional<std::string> id = deviceId ? deviceId : selectedDeviceId_;
  if (!id) return;
  const auto index = deviceIndex(*id);
  if (!index) return;
  editDevice(*index, [on, this](VirtualDeviceModel& d) {
    if (on) {
      // Steps are whole numbers from the channel counts, saturating rather
      // than overflowing for absurd counts of a hand-edited document.
      std::vector<ColumnSlot> sources;
      // The loop variable is a reference because the slots store addresses of its coordinates.
      // They stay valid only while d.sources is not resized, which holds until placeColumn is
      // done.
      for (SourceModel& s : d.sources) {
        // The estimated step: a stereo source gives 2 * 26 + 185 = 237, a mono one is counted as
        // two channels and gives the same, and eight channels give 393.
        sources.push_back({CanvasCard::source, s.id, &s.canvasX, &s.canvasY,
                           double(saturatingMulAdd(std::max<std::int64_t>(s.channels, 2), 26, 185))});
      }
      placeColumn(d, sources, 24.0, 20.0, {});
      std::vector<ColumnSlot> processing;
      for (VST3NodeModel& n : d.vst3Nodes) {
        // The wider side of the plug-in sets its step, so 2 inputs and 6 outputs give 6 * 26 + 170
        // = 326.
        processing.push_back({CanvasCard::plugin, n.id, &n.canvasX, &n.canvasY,
                              double(saturatingMulAdd(std::max(n.inputChannels, n.outputChannels), 26, 170))});
      }
      for (MixerNodeModel& m : d.mixerNodes) processing.push_back({CanvasCard::mixer, m.id, &m.canvasX, &m.canvasY, 320.0});
      placeColumn(d, processing, 342.0, 20.0, {});
      // Has to come before the range for taken is built below, which dereferences the virtual
      // output's y.
      if (!placed(d.virtualOutputCanvasX, d.virtualOutputCanvasY)) {
        d.virtualOutputCanvasX = 660.0;
        d.virtualOutputCanvasY = 20.0;
      }
      // Physical outputs start below the space a virtual output takes at its default y of 20: for
      // two channels 2 * 26 + 185 + 20 = 257. This start does not depend on where the card really
      // is or whether it is enabled.
      double cursor =
          double(saturatingAdd(saturatingMulAdd(std::max<std::int64_t>(d.outputChannels, 2), 26, 185), 20));
      std::vector<std::pair<double, double>> taken;
      // When its height is known, the virtual output's real position is reserved as well, so that
      // outputs avoid it even after it was dragged down the column. Without a height, only the
      // cursor above keeps them apart.
      if (d.virtualOutputEnabled && reportedCardHeight(d, CanvasCard::virtualOutput, "")) {
        const double top = *d.virtualOutputCanvasY;
        taken.emplace_back(top, top + cardStep(d, CanvasCard::virtualOutput, "", 0.0));
      }
      std::vector<ColumnSlot> outputs;
      for (MonitorModel& m : d.monitors) {
        outputs.push_back({CanvasCard::physicalOutput, m.id, &m.canvasX, &m.canvasY,
                           double(saturatingMulAdd(std::max<std::int64_t>(m.channels, 2), 26, 175))});
      }
      placeColumn(d, outputs, 660.0, cursor, std::move(taken));
    }
    d.isAdvancedMode = on;
  });
  saveConfig();
}

namespace {
// Moves one card of any kind that has an id and canvas coordinates. False means the id is unknown,
// and the callers then neither notify nor save.
template <class T>
bool placeCard(std::vector<T>& cards, const std::string& id, double x, double y) {
  T* card = findById(cards, id);
  if (!card) return false;
  card->canvasX = canvasCoordinate(x);
  card->canvasY = canvasCoordinate(y);
  return true;
}
}  // namespace

// This and the next three methods write into devices_ directly, so they emit devicesChanged
// themselves. The index is tested first in the condition because placeCard's argument dereferences
// it. A drag calls this many times, hence the delayed save.
void RouterViewModel::updateSourceCanvasPosition(std::string sourceId, double x, double y) {
  const auto index = selectedDeviceIndex();
  if (!index || !placeCard(devices_[*index].sources, sourceId, x, y)) return;
  emit devicesChanged();
  scheduleSaveConfig();
}

void RouterViewModel::updateVST3CanvasPosition(std::string nodeId, double x, double y) {
  const auto index = selectedDeviceIndex();
  if (!index || !placeCard(devices_[*index].vst3Nodes, nodeId, x, y)) return;
  emit devicesChanged();
  scheduleSaveConfig();
}

void RouterViewModel::updateMixerCanvasPosition(std::string mixerId, double x, double y) {
  const auto index = selectedDeviceIndex();
  if (!index || !placeCard(devices_[*index].mixerNodes, mixerId, x, y)) return;
  emit devicesChanged();
  scheduleSaveConfig();
}

void RouterViewModel::updateMonitorCanvasPosition(std::string monitorId, double x, double y) {
  const auto index = selectedDeviceIndex();
  if (!index || !placeCard(devices_[*index].monitors, monitorId, x, y)) return;
  emit devicesChanged();
  scheduleSaveConfig();
}

// There is one virtual output per device, so no id is needed and the sole refusal is a missing
// selection.
void RouterViewModel::updateVirtualOutputCanvasPosition(double x, double y) {
  if (!editSelectedDevice([&](VirtualDeviceModel& d) {
        d.virtualOutputCanvasX = canvasCoordinate(x);
        d.virtualOutputCanvasY = canvasCoordinate(y);
      }))
    return;
  scheduleSaveConfig();
}

void RouterViewModel::dismissPresetGuide(std::string deviceId) {
  const auto index = deviceIndex(deviceId);
  if (!index) return;
  // Clears the mark that applyBuiltInPreset sets on the devices it creates.
  editDevice(*index, [](VirtualDeviceModel& d) { d.presetGuideKind = std::nullopt; });
  scheduleSaveConfig();
}

// ---- Built-in meeting-application presets ----------------------------------------------

void RouterViewModel::applyBuiltInPreset(PresetGuideKind kind, const std::optional<AudioDeviceDTO>& micDevice,
                                         const std::optional<AudioDeviceDTO>& physicalOutput, bool captureAppAudio,
                                         const std::vector<VST3PluginDTO>& selectedPlugins) {
  // The nodes are all built first and the wires afterwards, because wires refer to node ids. The
  // name is made unique against the existing devices, so applying the same preset twice gives a
  // second, numbered device.
  const std::string name = uniqueDeviceName(devices_, std::string(kind.defaultDeviceName()));

  std::vector<SourceModel> sources;
  // The microphone, application and output are kept beside the lists as well, because the wiring
  // below needs their ids and channel counts. The copies in the lists have the same ids.
  std::optional<SourceModel> mic;
  if (micDevice) {
    mic = SourceModel({.kind = SourceKind::hardware,
                       .deviceUID = micDevice->uid,
                       .displayName = micDevice->name,
                       .channels = channelsClamped(micDevice->inputChannels)});
    sources.push_back(*mic);
  }
  std::optional<SourceModel> app;
  if (captureAppAudio) {
    // Any kind other than PresetGuideKind::teams searches for "zoom".
    const std::string word = kind == PresetGuideKind::teams ? "teams" : "zoom";
    const RunningAppDTO* match = nullptr;
    for (const RunningAppDTO& candidate : runningApps_) {
      // Name and bundle ID are joined and lowered so that one search covers both in any letter
      // case. The first running application that contains the word is used, in the order of
      // runningApps_.
      const std::string text = QString::fromStdString(candidate.name + " " + candidate.bundleID).toLower().toStdString();
      if (text.find(word) != std::string::npos) {
        match = &candidate;
        break;
      }
    }
    // Without a match the source is still created, with a fixed bundle ID, the preset's title and
    // a pidHint of 0. muteWhenCapturing is set only when a physical output is given, the same
    // condition under which the application's sound is wired to an output below.
    app = SourceModel({.kind = SourceKind::application,
                       .bundleID = match ? match->bundleID
                                         : std::string(kind == PresetGuideKind::teams ? "com.microsoft.teams2"
                                                                                      : "us.zoom.xos"),
                       .pidHint = match ? match->pid : 0,
                       .displayName = match ? match->name : std::string(kind.displayTitle()),
                       .channels = 2,
                       .muteWhenCapturing = physicalOutput.has_value()});
    sources.push_back(*app);
  }
  std::optional<MonitorModel> monitor;
  if (physicalOutput) {
    monitor = MonitorModel({.deviceUID = physicalOutput->uid,
                            .displayName = physicalOutput->name,
                            .channels = channelsClamped(physicalOutput->outputChannels)});
  }
  std::vector<VST3NodeModel> nodes;
  // The order of selectedPlugins becomes the order of the processing chain.
  for (const VST3PluginDTO& p : selectedPlugins) {
    nodes.push_back(VST3NodeModel{.bundlePath = p.bundlePath, .classUID = p.uid, .name = p.name,
                                  .pluginFormat = p.pluginFormat});
  }

  std::vector<WireModel> wires;
  // The microphone runs through all plug-ins in turn to the virtual output. With plug-ins A and B
  // that makes six wires: microphone to A, A to B and B to the output, two channels each. Without
  // a microphone the plug-ins are added but not wired.
  if (mic) {
    const std::int64_t right = mic->channels >= 2 ? 1 : 0;  // a mono microphone feeds both channels
    if (!nodes.empty()) {
      wires.push_back(newWire(WireKind::sourceToVST3, mic->id, 0, nodes.front().id, 0));
      wires.push_back(newWire(WireKind::sourceToVST3, mic->id, right, nodes.front().id, 1));
      // Written as k + 1 < size so that the unsigned size is never reduced; a single plug-in gives
      // no pass, and front and back are then the same node.
      for (std::size_t k = 0; k + 1 < nodes.size(); ++k) {
        wires.push_back(newWire(WireKind::vst3ToVST3, nodes[k].id, 0, nodes[k + 1].id, 0));
        wires.push_back(newWire(WireKind::vst3ToVST3, nodes[k].id, 1, nodes[k + 1].id, 1));
      }
      wires.push_back(newWire(WireKind::vst3ToVirtualOut, nodes.back().id, 0, "", 0));
      wires.push_back(newWire(WireKind::vst3ToVirtualOut, nodes.back().id, 1, "", 1));
    } else {
      wires.push_back(newWire(WireKind::sourceToVirtualOut, mic->id, 0, "", 0));
      wires.push_back(newWire(WireKind::sourceToVirtualOut, mic->id, right, "", 1));
    }
  }
  // The application goes to the physical output and not to the virtual one, so its sound is not
  // mixed into what the microphone path delivers. A mono output receives just channel 0.
  if (app && monitor) {
    if (monitor->channels >= 1) wires.push_back(newWire(WireKind::sourceToPhysicalOut, app->id, 0, monitor->id, 0));
    if (monitor->channels >= 2) wires.push_back(newWire(WireKind::sourceToPhysicalOut, app->id, 1, monitor->id, 1));
  }

  std::vector<MonitorModel> monitors;
  if (monitor) monitors.push_back(*monitor);
  // At the device limit appendNewDevice refuses, and everything built above is dropped without
  // touching the document.
  appendNewDevice(VirtualDeviceModel({.name = name,
                                      .sources = std::move(sources),
                                      .vst3Nodes = std::move(nodes),
                                      .monitors = std::move(monitors),
                                      .wires = std::move(wires),
                                      .presetGuideKind = std::string(kind.rawValue())}));
}

// ---- Custom presets --------------------------------------------------------------------

void RouterViewModel::saveCurrentDeviceAsPreset(std::string name) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  // The template below is a snapshot of the device, so whatever this call updates in the devices
  // has to be there before the copy is taken.
  captureAllVST3StatesBeforeSave();
  const VirtualDeviceModel deviceTemplate = devices_[*index];
  std::string presetName = trimmed(name);
  if (presetName.empty()) presetName = deviceTemplate.name;
  std::vector<CustomPatchPreset> presets = customPresets_;
  // A preset of the same name, letter case ignored, is overwritten in place. Saving as "drums"
  // over "Drums" keeps that entry's id and position but takes the new spelling and the new
  // template.
  const auto existing = std::find_if(presets.begin(), presets.end(), [&](const CustomPatchPreset& p) {
    return equalIgnoringCase(p.name, presetName);
  });
  if (existing != presets.end()) {
    existing->name = presetName;
    existing->deviceTemplate = deviceTemplate;
  } else {
    presets.push_back(CustomPatchPreset{.name = presetName, .deviceTemplate = deviceTemplate});
  }
  assignCustomPresets(std::move(presets));
  saveCustomPresets();
}

void RouterViewModel::applyCustomPreset(const CustomPatchPreset& preset) {
  // Builds a device from the template with a new id for every node, so that one preset can be
  // applied repeatedly without two devices sharing node ids. The wires are then rewritten to the
  // new ids.
  const VirtualDeviceModel& t = preset.deviceTemplate;
  std::map<std::string, std::string> ids;
  // Takes the item by value, so the preset's own template stays as it was. The old id is recorded
  // with its replacement for the wires.
  auto renewed = [&ids](auto item) {
    const std::string fresh = newUUIDText();
    ids[item.id] = fresh;
    item.id = fresh;
    return item;
  };
  VirtualDeviceFields fields{.name = uniqueDeviceName(devices_, preset.name),
                             .enabled = t.enabled,
                             .virtualOutputEnabled = t.virtualOutputEnabled,
                             .masterVolume = t.masterVolume,
                             .outputChannels = t.outputChannels,
                             .presetGuideKind = t.presetGuideKind,
                             .isAdvancedMode = t.isAdvancedMode,
                             .virtualOutputCanvasX = t.virtualOutputCanvasX,
                             .virtualOutputCanvasY = t.virtualOutputCanvasY};
  for (const auto& s : t.sources) fields.sources.push_back(renewed(s));
  for (const auto& n : t.vst3Nodes) fields.vst3Nodes.push_back(renewed(n));
  for (const auto& m : t.mixerNodes) fields.mixerNodes.push_back(renewed(m));
  for (const auto& m : t.monitors) fields.monitors.push_back(renewed(m));
  // An id that belongs to none of the copied nodes is passed through unchanged. The map must be
  // complete by now, which is why the four node loops come before the wires.
  auto mapped = [&ids](const std::string& old) {
    const auto found = ids.find(old);
    return found == ids.end() ? old : found->second;
  };
  // A template wire from source "a" to plug-in "b" becomes one between their new ids with the same
  // kind and channels. An empty destination, the virtual output, stays empty. newWire is not given
  // the old wire's id.
  for (const WireModel& w : t.wires) {
    fields.wires.push_back(newWire(w.kind, mapped(w.srcNodeId), w.srcChannel,
                                   w.dstNodeId.empty() ? std::string() : mapped(w.dstNodeId), w.dstChannel));
  }
  appendNewDevice(VirtualDeviceModel(std::move(fields)));
}

void RouterViewModel::deleteCustomPreset(std::string presetId) {
  std::vector<CustomPatchPreset> presets = customPresets_;
  // An unknown id removes nothing, but the unchanged list is still assigned and saved.
  std::erase_if(presets, [&](const CustomPatchPreset& p) { return p.id == presetId; });
  assignCustomPresets(std::move(presets));
  saveCustomPresets();
}

// ---- Sources ---------------------------------------------------------------------------

void RouterViewModel::placeNewSource(const VirtualDeviceModel& device, SourceModel& source) const {
  // Must run before the source joins device.sources, or the new card would be counted in its own
  // column. In basic mode the coordinates stay unset, and setDeviceAdvancedMode fills them later.
  if (!device.isAdvancedMode) return;
  std::vector<ColumnCard> column;
  for (const SourceModel& s : device.sources) column.push_back({CanvasCard::source, s.id, s.canvasY});
  source.canvasX = 24.0;
  // The first source lands at y 20; below a single card at 20 the next one lands at 250, or lower
  // if that card is reported as taller.
  source.canvasY = placeBelow(device, column, std::nullopt, 20.0, 230.0);
}

// Wires a source that the caller has just added: to the virtual output if enabled, otherwise to
// the first physical output, otherwise nowhere. It emits devicesChanged in each case, which also
// announces the source itself, so callers do not emit again. The index must be valid.
void RouterViewModel::autoWireNewSource(std::string sourceId, std::int64_t channels, std::size_t index) {
  VirtualDeviceModel& d = devices_[index];
  if (d.virtualOutputEnabled) {
    // At most two channels are wired, and no more than either side has: a mono source gives one
    // wire, a six-channel source on a stereo output gives two.
    const std::int64_t k = std::min({channels, d.outputChannels, std::int64_t(2)});
    for (std::int64_t i = 0; i < k; ++i) d.wires.push_back(newWire(WireKind::sourceToVirtualOut, sourceId, i, "", i));
  } else if (!d.monitors.empty()) {
    const MonitorModel& monitor = d.monitors.front();
    const std::int64_t k = std::min({channels, monitor.channels, std::int64_t(2)});
    for (std::int64_t i = 0; i < k; ++i)
      d.wires.push_back(newWire(WireKind::sourceToPhysicalOut, sourceId, i, monitor.id, i));
  }
  emit devicesChanged();
}

void RouterViewModel::addHardwareSource(const AudioDeviceDTO& device) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  SourceModel source({.kind = SourceKind::hardware,
                      .deviceUID = device.uid,
                      .displayName = device.name,
                      .channels = channelsClamped(device.inputChannels)});
  placeNewSource(devices_[*index], source);
  devices_[*index].sources.push_back(source);
  autoWireNewSource(source.id, source.channels, *index);
  pushAndSave();
}

void RouterViewModel::addApplicationSource(const RunningAppDTO& app) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  SourceModel source({.kind = SourceKind::application,
                      .bundleID = app.bundleID,
                      .pidHint = app.pid,
                      .displayName = app.name,
                      .channels = 2});
  placeNewSource(devices_[*index], source);
  devices_[*index].sources.push_back(source);
  autoWireNewSource(source.id, 2, *index);
  pushAndSave();
}

void RouterViewModel::addPassThruSource() {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  VirtualDeviceModel& d = devices_[*index];
  // This action keeps a device to one pass-through source; a second request does nothing.
  if (std::any_of(d.sources.begin(), d.sources.end(), [](const SourceModel& s) { return s.kind == SourceKind::passThru; }))
    return;
  // As wide as the virtual output, within the engine's 1...32 channels.
  SourceModel source({.kind = SourceKind::passThru,
                      .displayName = "Pass-Thru",
                      .channels = channelsClamped(d.outputChannels)});
  placeNewSource(d, source);
  d.sources.push_back(source);
  autoWireNewSource(source.id, source.channels, *index);
  pushAndSave();
}

void RouterViewModel::removeSource(std::string sourceId) {
  if (!editSelectedDevice([&](VirtualDeviceModel& d) {
        std::erase_if(d.sources, [&](const SourceModel& s) { return s.id == sourceId; });
        // Checking the source end is enough, because no wire kind leads into a source.
        std::erase_if(d.wires, [&](const WireModel& w) { return w.srcNodeId == sourceId; });
      }))
    return;
  pushAndSave();
}

void RouterViewModel::updateSource(std::string sourceId, const std::function<void(SourceModel&)>& mutate) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  SourceModel* source = findById(devices_[*index].sources, sourceId);
  if (!source) return;
  // The callback may change any field, so the volume is brought back into range afterwards, and
  // the whole graph is pushed since it is not known which part changed.
  mutate(*source);
  source->volume = unitClamped(source->volume);
  emit devicesChanged();
  pushAndSave();
}

// Unlike updateSource this sends just the one value to the running engine and delays the save,
// which suits a slider that reports many values in a row.
void RouterViewModel::setSourceVolume(std::string sourceId, float volume) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  SourceModel* source = findById(devices_[*index].sources, sourceId);
  if (!source) return;
  const float v = unitClamped(volume);
  source->volume = v;
  emit devicesChanged();
  env_.bridge->setSourceVolume(v, sourceId, devices_[*index].id);
  scheduleSaveConfig();
}

void RouterViewModel::toggleSourceExpanded(std::string sourceId) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  SourceModel* source = findById(devices_[*index].sources, sourceId);
  if (!source) return;
  // Changes how the card is shown and nothing the engine uses, so there is no bridge call.
  source->isOptionsExpanded = !source->isOptionsExpanded;
  emit devicesChanged();
  scheduleSaveConfig();
}

// ---- Plug-in nodes ------------------------------------------------------------------------

void RouterViewModel::addVST3Node(const VST3PluginDTO& plugin) {
  // Unlike a new source, a new plug-in gets no wires; the user connects it.
  const auto index = selectedDeviceIndex();
  if (!index) return;
  VirtualDeviceModel& d = devices_[*index];
  VST3NodeModel node{.bundlePath = plugin.bundlePath, .classUID = plugin.uid, .name = plugin.name,
                     .pluginFormat = plugin.pluginFormat};
  if (d.isAdvancedMode) {
    node.canvasX = 342.0;
    // Called before the node is appended, so the column holds older cards only. With a plug-in at
    // 30 and a mixer at 260 the new card goes to 490.
    node.canvasY = placeBelow(d, processingColumn(d), std::nullopt, 30.0, 230.0);
  }
  d.vst3Nodes.push_back(std::move(node));
  emit devicesChanged();
  pushAndSave();
}

void RouterViewModel::removeVST3Node(std::string nodeId) {
  if (!editSelectedDevice([&](VirtualDeviceModel& d) {
        std::erase_if(d.vst3Nodes, [&](const VST3NodeModel& n) { return n.id == nodeId; });
        // A plug-in has inputs and outputs, so wires are dropped at both ends. The neighbours are
        // not joined to each other, which leaves a gap in a chain.
        std::erase_if(d.wires, [&](const WireModel& w) { return w.srcNodeId == nodeId || w.dstNodeId == nodeId; });
      }))
    return;
  // The thumbnails, their hashes and the image file are all kept per node id, so they go together
  // with the node. An empty path means there is no file to remove.
  vst3Thumbnails_.erase(nodeId);
  emit vst3ThumbnailsChanged();
  vst3ThumbnailHashes_.erase(nodeId);
  if (const QString path = thumbnailPath(nodeId); !path.isEmpty()) QFile::remove(path);
  pushAndSave();
}

// Bypassing a plug-in goes through a full push, whereas toggleMixerBypass uses a live setter.
void RouterViewModel::toggleVST3NodeBypass(std::string nodeId) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  VST3NodeModel* node = findById(devices_[*index].vst3Nodes, nodeId);
  if (!node) return;
  node->bypassed = !node->bypassed;
  emit devicesChanged();
  pushAndSave();
}

void RouterViewModel::duplicateVST3Node(std::string nodeId) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  auto& nodes = devices_[*index].vst3Nodes;
  const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const VST3NodeModel& n) { return n.id == nodeId; });
  if (found == nodes.end()) return;
  const std::size_t i = std::size_t(found - nodes.begin());
  // The engine's current state is preferred, because it may be newer than the one in the document.
  // An empty answer falls back on the stored state.
  std::string state = env_.bridge->captureVST3StateBase64(nodeId);
  const VST3NodeModel& original = nodes[i];
  if (state.empty()) state = original.stateBase64;
  // The copy has to be complete before the insert below, which may reallocate the vector and leave
  // original dangling. It takes over neither id, canvas position nor wires, and is enabled
  // whatever the original was.
  VST3NodeModel copy{.bundlePath = original.bundlePath,
                     .classUID = original.classUID,
                     .name = original.name,
                     .pluginFormat = original.pluginFormat,
                     .inputChannels = original.inputChannels,
                     .outputChannels = original.outputChannels,
                     .enabled = true,
                     .bypassed = original.bypassed,
                     .stateBase64 = std::move(state)};
  nodes.insert(nodes.begin() + std::ptrdiff_t(i + 1), std::move(copy));
  emit devicesChanged();
  pushAndSave();
}

// ---- Mixer nodes ----------------------------------------------------------------------------

void RouterViewModel::addMixerNode() {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  VirtualDeviceModel& d = devices_[*index];
  // The first mixer is "Mixer" and, with one present, the next is "Mixer 2".
  MixerNodeFields fields{.name = d.mixerNodes.empty() ? std::string("Mixer")
                                                      : "Mixer " + std::to_string(d.mixerNodes.size() + 1),
                         .masterFader = 0.8f};
  if (d.isAdvancedMode) {
    fields.canvasX = 342.0;
    fields.canvasY = placeBelow(d, processingColumn(d), std::nullopt, 30.0, 230.0);
  }
  d.mixerNodes.push_back(MixerNodeModel(std::move(fields)));
  emit devicesChanged();
  pushAndSave();
}

void RouterViewModel::removeMixerNode(std::string mixerId) {
  if (!editSelectedDevice([&](VirtualDeviceModel& d) {
        std::erase_if(d.mixerNodes, [&](const MixerNodeModel& m) { return m.id == mixerId; });
        // Like a plug-in, a mixer can be at either end of a wire.
        std::erase_if(d.wires, [&](const WireModel& w) { return w.srcNodeId == mixerId || w.dstNodeId == mixerId; });
      }))
    return;
  // A selection of some other mixer is left alone.
  if (selectedMixerId_ == mixerId) assignSelectedMixerId(std::nullopt);
  pushAndSave();
}

namespace {
// Null stands both for no selected device and for an unknown mixer. A result that is not null
// therefore proves that index has a value, and callers dereference it after that one test.
MixerNodeModel* mixerOf(std::vector<VirtualDeviceModel>& devices, std::optional<std::size_t> index,
                        const std::string& mixerId) {
  return index ? findById(devices[*index].mixerNodes, mixerId) : nullptr;
}
// Must be checked before the casts to std::size_t, where a negative channel would turn into a huge
// index.
bool isStrip(std::int64_t channel) { return channel >= 0 && channel < MixerNodeModel::inputChannels; }
}  // namespace

void RouterViewModel::toggleMixerBypass(std::string mixerId) {
  const auto index = selectedDeviceIndex();
  MixerNodeModel* mixer = mixerOf(devices_, index, mixerId);
  if (!mixer) return;
  mixer->bypassed = !mixer->bypassed;
  // Copied before the signal, because slots may run at once and change the device list; the mixer
  // pointer is not used after it.
  const bool bypassed = mixer->bypassed;
  emit devicesChanged();
  env_.bridge->setMixerBypassed(bypassed, mixerId, devices_[*index].id);
  scheduleSaveConfig();
}

void RouterViewModel::renameMixerNode(std::string mixerId, std::string name) {
  const auto index = selectedDeviceIndex();
  MixerNodeModel* mixer = mixerOf(devices_, index, mixerId);
  if (!mixer) return;
  const std::string t = trimmed(name);
  if (t.empty()) return;
  // The name is not sent to the engine, so the delayed save is all that follows.
  mixer->name = t;
  emit devicesChanged();
  scheduleSaveConfig();
}

void RouterViewModel::updateMixerChannelFader(std::string mixerId, std::int64_t channel, float fader) {
  const auto index = selectedDeviceIndex();
  MixerNodeModel* mixer = mixerOf(devices_, index, mixerId);
  if (!mixer || !isStrip(channel)) return;
  const float f = unitClamped(fader);
  const std::string deviceId = devices_[*index].id;
  std::vector<std::size_t> strips;
  // Strips are linked in pairs of an even and the following odd one. For channel 5 the pair is 5 /
  // 2 = 2; clearing the lowest bit gives left = 4, so strips 4 and 5 both get the new value.
  if (mixer->stereoLinkedPairs[std::size_t(channel / 2)]) {
    const std::size_t left = std::size_t(channel & ~std::int64_t(1));
    strips = {left, left + 1};
  } else {
    strips = {std::size_t(channel)};
  }
  for (std::size_t s : strips) mixer->channels[s].fader = f;
  // setMixerChannel takes fader, pan and mute together, so the unchanged values of each strip are
  // sent along. The copy is taken before the signal and read after it.
  const std::vector<MixerChannelModel> channels = mixer->channels;
  emit devicesChanged();
  for (std::size_t s : strips)
    env_.bridge->setMixerChannel(std::uint32_t(s), channels[s].fader, channels[s].pan, channels[s].muted, mixerId,
                                 deviceId);
  scheduleSaveConfig();
}

// Moves the given strip alone, even when it is linked; a stereo link couples later fader moves,
// not pans.
void RouterViewModel::updateMixerChannelPan(std::string mixerId, std::int64_t channel, float pan) {
  const auto index = selectedDeviceIndex();
  MixerNodeModel* mixer = mixerOf(devices_, index, mixerId);
  if (!mixer || !isStrip(channel)) return;
  MixerChannelModel& strip = mixer->channels[std::size_t(channel)];
  strip.pan = pan >= -1.0f ? std::min(pan, 1.0f) : -1.0f;  // not-a-number gives -1
  const MixerChannelModel s = strip;
  emit devicesChanged();
  env_.bridge->setMixerChannel(std::uint32_t(channel), s.fader, s.pan, s.muted, mixerId, devices_[*index].id);
  scheduleSaveConfig();
}

// Mute also stays separate for each strip of a linked pair.
void RouterViewModel::toggleMixerChannelMute(std::string mixerId, std::int64_t channel) {
  const auto index = selectedDeviceIndex();
  MixerNodeModel* mixer = mixerOf(devices_, index, mixerId);
  if (!mixer || !isStrip(channel)) return;
  MixerChannelModel& strip = mixer->channels[std::size_t(channel)];
  strip.muted = !strip.muted;
  const MixerChannelModel s = strip;
  emit devicesChanged();
  env_.bridge->setMixerChannel(std::uint32_t(channel), s.fader, s.pan, s.muted, mixerId, devices_[*index].id);
  scheduleSaveConfig();
}

void RouterViewModel::toggleMixerStereoLink(std::string mixerId, std::int64_t pairIndex) {
  const auto index = selectedDeviceIndex();
  MixerNodeModel* mixer = mixerOf(devices_, index, mixerId);
  if (!mixer || pairIndex < 0 || pairIndex >= std::int64_t(MixerNodeModel::linkFlagCount)) return;
  const std::size_t p = std::size_t(pairIndex);
  mixer->stereoLinkedPairs[p] = !mixer->stereoLinkedPairs[p];
  // Unlinking leaves faders and pans as they are. No strip value changed, so the engine is told
  // nothing.
  if (!mixer->stereoLinkedPairs[p]) {
    emit devicesChanged();
    scheduleSaveConfig();
    return;
  }
  // Linking pair 1 acts on strips 2 and 3: they are panned hard left and hard right, and the right
  // fader takes the left one's value. Faders of 0.5 and 0.9 both end at 0.5, while the mutes stay
  // as they were.
  MixerChannelModel& left = mixer->channels[2 * p];
  MixerChannelModel& right = mixer->channels[2 * p + 1];
  left.pan = -1.0f;
  right.pan = 1.0f;
  right.fader = left.fader;
  const MixerChannelModel l = left, r = right;
  emit devicesChanged();
  const std::string& deviceId = devices_[*index].id;
  env_.bridge->setMixerChannel(std::uint32_t(2 * p), l.fader, l.pan, l.muted, mixerId, deviceId);
  env_.bridge->setMixerChannel(std::uint32_t(2 * p + 1), r.fader, r.pan, r.muted, mixerId, deviceId);
  scheduleSaveConfig();
}

// Sets the mixer's overall level through its own live setter; the strips' faders do not change.
void RouterViewModel::updateMixerMasterFader(std::string mixerId, float fader) {
  const auto index = selectedDeviceIndex();
  MixerNodeModel* mixer = mixerOf(devices_, index, mixerId);
  if (!mixer) return;
  const float f = unitClamped(fader);
  mixer->masterFader = f;
  emit devicesChanged();
  env_.bridge->setMixerMasterFader(f, mixerId, devices_[*index].id);
  scheduleSaveConfig();
}

// ---- Virtual output and physical outputs --------------------------------------------------

namespace {
// Narrowing the virtual output drops the wires into channels it no longer
// has, so that no dangling wire is saved or pushed.
void dropWiresBeyondVirtualOutput(VirtualDeviceModel& d) {
  // Channels count from 0, so narrowing from 8 to 2 keeps wires into 0 and 1 and drops those into
  // 2 to 7. Wires into mixers, plug-ins and physical outputs are untouched, since their dstChannel
  // refers to another node.
  const std::int64_t n = d.outputChannels;
  std::erase_if(d.wires, [n](const WireModel& w) { return isVirtualOutKind(w.kind) && w.dstChannel >= n; });
}
}  // namespace

void RouterViewModel::setVirtualOutputEnabled(bool enabled, std::optional<std::int64_t> channels) {
  if (!editSelectedDevice([&](VirtualDeviceModel& d) {
        d.virtualOutputEnabled = enabled;
        // Without a count the width stays as it is. Disabling alone removes no wires, so they are
        // still there when the output is enabled again.
        if (channels) {
          d.outputChannels = channelsClamped(*channels);
          dropWiresBeyondVirtualOutput(d);
        }
      }))
    return;
  pushAndSave();
}

void RouterViewModel::toggleVirtualOutputEnabled() {
  if (!editSelectedDevice([](VirtualDeviceModel& d) { d.virtualOutputEnabled = !d.virtualOutputEnabled; })) return;
  pushAndSave();
}

void RouterViewModel::addVirtualOutputChannels(std::int64_t count) {
  if (!editSelectedDevice([count](VirtualDeviceModel& d) {
        d.virtualOutputEnabled = true;
        // The sum saturates first and is then clamped, so even an extreme count ends within 1 to
        // 32: 2 + 100 gives 32. Adding channels also enables the output.
        d.outputChannels = channelsClamped(saturatingAdd(d.outputChannels, count));
        dropWiresBeyondVirtualOutput(d);  // a negative count narrows
      }))
    return;
  pushAndSave();
}

void RouterViewModel::removeVirtualOutputChannels(std::int64_t count) {
  if (!editSelectedDevice([count](VirtualDeviceModel& d) {
        // At least one channel remains: 2 - 5 = -3 becomes 1. Use the enabled flag, not this, to
        // switch the output off.
        d.outputChannels = channelsClamped(saturatingSub(d.outputChannels, count));
        dropWiresBeyondVirtualOutput(d);
      }))
    return;
  pushAndSave();
}

void RouterViewModel::addPhysicalOutput(const AudioDeviceDTO& device) {
  if (!editSelectedDevice([&](VirtualDeviceModel& d) {
        MonitorModel monitor({.deviceUID = device.uid,
                              .displayName = device.name,
                              .channels = channelsClamped(device.outputChannels)});
        if (d.isAdvancedMode) {
          // The virtual output's top is the starting value for lowest even when that card is
          // disabled, so new outputs stay below it. With top 20 and no other output the new card
          // goes to 250. Since lowest is given, the 0.0 passed as first is not used.
          const double top = d.virtualOutputCanvasY.value_or(20.0);
          std::vector<ColumnCard> column;
          // The virtual output is identified by its card type and an empty node id.
          if (d.virtualOutputEnabled) column.push_back({CanvasCard::virtualOutput, "", top});
          for (const MonitorModel& m : d.monitors) column.push_back({CanvasCard::physicalOutput, m.id, m.canvasY});
          monitor.canvasX = 660.0;
          monitor.canvasY = placeBelow(d, column, top, 0.0, 230.0);
        }
        d.monitors.push_back(monitor);
        // The device's first source is wired to the new output at once, on at most two channels
        // and no more than either side has. Further sources are left for the user to connect.
        if (!d.sources.empty()) {
          const SourceModel& first = d.sources.front();
          const std::int64_t k = std::min({first.channels, monitor.channels, std::int64_t(2)});
          for (std::int64_t i = 0; i < k; ++i)
            d.wires.push_back(newWire(WireKind::sourceToPhysicalOut, first.id, i, monitor.id, i));
        }
      }))
    return;
  pushAndSave();
}

void RouterViewModel::removePhysicalOutput(std::string monitorId) {
  if (!editSelectedDevice([&](VirtualDeviceModel& d) {
        std::erase_if(d.monitors, [&](const MonitorModel& m) { return m.id == monitorId; });
        // No wire starts at a physical output, so the destination end is enough.
        std::erase_if(d.wires, [&](const WireModel& w) { return w.dstNodeId == monitorId; });
      }))
    return;
  pushAndSave();
}

void RouterViewModel::updatePhysicalOutput(std::string monitorId,
                                           const std::function<void(MonitorModel&)>& mutate) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  MonitorModel* monitor = findById(devices_[*index].monitors, monitorId);
  if (!monitor) return;
  // As in updateSource, the callback may set anything, so the volume is clamped after it and the
  // whole graph is pushed.
  mutate(*monitor);
  monitor->volume = unitClamped(monitor->volume);
  emit devicesChanged();
  pushAndSave();
}

// The live counterpart of updatePhysicalOutput for volume alone: one value to the engine and a
// delayed save.
void RouterViewModel::setPhysicalOutputVolume(std::string monitorId, float volume) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  MonitorModel* monitor = findById(devices_[*index].monitors, monitorId);
  if (!monitor) return;
  const float v = unitClamped(volume);
  monitor->volume = v;
  emit devicesChanged();
  env_.bridge->setMonitorVolume(v, monitorId, devices_[*index].id);
  scheduleSaveConfig();
}

void RouterViewModel::togglePhysicalOutputExpanded(std::string monitorId) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  MonitorModel* monitor = findById(devices_[*index].monitors, monitorId);
  if (!monitor) return;
  // Display state of the card, so the engine is not involved.
  monitor->isOptionsExpanded = !monitor->isOptionsExpanded;
  emit devicesChanged();
  scheduleSaveConfig();
}

// ---- Wiring ----------------------------------------------------------------------------------

namespace {
// The wire kind for an (output end, input end) pair of jack kinds, or none.
std::optional<WireKind> wireKind(JackEndpoint::Role::Case out, JackEndpoint::Role::Case in) {
  using C = JackEndpoint::Role::Case;
  struct Row {
    C out, in;
    WireKind kind;
  };
  // Each of the three output roles is paired with each of the four input roles. A pair in reverse
  // order, or two jacks of the same side, matches no row and gives nothing.
  static constexpr Row kTable[] = {
      {C::sourceOut, C::vstIn, WireKind::sourceToVST3},
      {C::sourceOut, C::mixerIn, WireKind::sourceToMixer},
      {C::sourceOut, C::virtualOutIn, WireKind::sourceToVirtualOut},
      {C::sourceOut, C::physicalOutIn, WireKind::sourceToPhysicalOut},
      {C::vstOut, C::vstIn, WireKind::vst3ToVST3},
      {C::vstOut, C::mixerIn, WireKind::vst3ToMixer},
      {C::vstOut, C::virtualOutIn, WireKind::vst3ToVirtualOut},
      {C::vstOut, C::physicalOutIn, WireKind::vst3ToPhysicalOut},
      {C::mixerOut, C::vstIn, WireKind::mixerToVST3},
      {C::mixerOut, C::mixerIn, WireKind::mixerToMixer},
      {C::mixerOut, C::virtualOutIn, WireKind::mixerToVirtualOut},
      {C::mixerOut, C::physicalOutIn, WireKind::mixerToPhysicalOut},
  };
  for (const Row& row : kTable)
    if (row.out == out && row.in == in) return row.kind;
  return std::nullopt;
}
}  // namespace

// The jacks may be given in either order, since a user can drag from an input to an output. A new
// wire becomes the selected one.
void RouterViewModel::connectEndpoints(const JackEndpoint& from, const JackEndpoint& to) {
  const auto index = selectedDeviceIndex();
  if (!index) return;
  const JackEndpoint::Role* out = &from.role;
  const JackEndpoint::Role* in = &to.role;
  std::optional<WireKind> kind = wireKind(out->kind(), in->kind());
  // With a virtual output jack first and a source jack second, the first lookup fails and the
  // swapped one gives sourceToVirtualOut. The output and input roles do not overlap, so at most
  // one order can match. Two outputs or two inputs fail both times and are refused.
  if (!kind) {
    std::swap(out, in);
    kind = wireKind(out->kind(), in->kind());
  }
  if (!kind) return;
  // A node may not feed itself. Only these two kinds join nodes of the same type, so no other kind
  // needs the test.
  if ((*kind == WireKind::vst3ToVST3 || *kind == WireKind::mixerToMixer) && out->nodeId() == in->nodeId()) return;
  WireModel wire = newWire(*kind, out->nodeId(), out->channel(), in->nodeId(), in->channel());
  VirtualDeviceModel& d = devices_[*index];
  // Two wires are equal when kind, both nodes and both channels agree. The ids are left out of the
  // comparison, because the new wire has its own.
  const bool duplicate = std::any_of(d.wires.begin(), d.wires.end(), [&](const WireModel& w) {
    return w.kind == wire.kind && w.srcNodeId == wire.srcNodeId && w.srcChannel == wire.srcChannel &&
           w.dstNodeId == wire.dstNodeId && w.dstChannel == wire.dstChannel;
  });
  if (duplicate) return;
  // Copied before the wire is moved into the list, because the selection below needs it.
  const std::string id = wire.id;
  d.wires.push_back(std::move(wire));
  emit devicesChanged();
  assignSelectedWireId(id);
  pushAndSave();
}

void RouterViewModel::removeWire(std::string wireId) {
  if (!editSelectedDevice(
          [&](VirtualDeviceModel& d) { std::erase_if(d.wires, [&](const WireModel& w) { return w.id == wireId; }); }))
    return;
  // Removing a wire that is not selected leaves the selection alone.
  if (selectedWireId_ == wireId) assignSelectedWireId(std::nullopt);
  pushAndSave();
}

void RouterViewModel::deleteSelectedWireOrClear() {
  // Passes a copy of the id, because removeWire clears selectedWireId_ while it still works with
  // its argument. Without a selected wire nothing happens.
  if (selectedWireId_) removeWire(std::string(*selectedWireId_));
}

}  // namespace tandrel
