// Audio process objects, process taps and tap aggregate devices of the
// in-process audio server: how a client finds the processes that use audio
// and records what they play.
//
// Audio process objects
//   Every process that is a client of the audio server has a process object
//   (class 'clnt'), listed on the system object's 'prs#'. The calling
//   process itself always has one (its own pid, no bundle id); the others are
//   the simulated processes of hal/HalTesting.h, from the moment they first
//   use audio until they exit. Properties (global scope, element 0):
//     'bcls' 'aobj' | 'clas' 'clnt' | 'stdv' the system object
//     'ppid' process id (signed 32-bit)
//     'pbid' bundle id (string, "" when the process has none)
//     'pir ' running IO (u32) | 'piro' running output (u32): non-zero while
//            the process plays into an output device
//   A process object goes away when its process exits; its id then answers
//   '!obj'. Changes of 'prs#' (system object) and of 'pir '/'piro' are
//   announced to listeners.
//
// Process taps
//   A tap (class 'tcls') collects what a set of processes plays, before it
//   reaches their output devices, as a mono or stereo mixdown. It is
//   described by HalTapDescription and created with
//   HalHardwareCreateProcessTap. Properties: 'bcls', 'clas' 'tcls', 'stdv',
//   'lnam' name, 'tuid' UUID text, 'tfmt' stream description (32-bit float,
//   1 or 2 channels, the rate of the default output device when the tap was
//   made). The system object lists taps on 'tps#' and translates a UUID text
//   (qualifier: a HalStringRef) into a tap with 'uidt'.
//   The tapped processes: the listed process objects and every process whose
//   bundle id is listed; with `exclusive`, every process but those. With
//   process restore, a listed process that exits is remembered by its bundle
//   id and tapped again when a process with that bundle id starts using
//   audio. Bundle ids and process restore exist from system version 26 on
//   (hal/HalWorkspace.h); before that a description that uses them is
//   refused with 'unop'.
//   Mute behaviour: 0 the processes stay audible; 1 they are silent on their
//   own output devices while the tap exists; 2 they are silent while the tap
//   is read (an aggregate device holding it runs IO).
//
// Tap aggregate devices
//   A tap is read through an aggregate device made with
//   HalHardwareCreateAggregateDevice from a JSON description (the stand-in
//   for the system's description dictionary, same keys):
//     {"name": "...", "uid": "...", "private": true, "tapautostart": true,
//      "taps": [{"uid": "<tap UUID>", "drift": true}]}
//   "uid" is required and must be unused; every tap must exist; unknown keys
//   are ignored; a non-empty "subdevices" list is refused with 'unop' (these
//   aggregates wrap taps only). The device (class 'aagg', transport 'grup')
//   has one input stream per tap with the tap's channels and no output; it
//   runs on its own clock at its nominal rate (settable: 44100, 48000, 88200,
//   96000; initially the first tap's rate), buffer size 512 (settable 32 to
//   4096), no latency or safety offset. A private one is hidden ('hidn' 1)
//   but listed on 'dev#'. 'tap#' lists its taps. Any client runs IO
//   procedures on it as on any device; how the tapped audio is timed is in
//   platform/TIMING.md. Taps are always drift-compensated and always start
//   with the device's IO, whatever "drift" and "tapautostart" say.
//   Destroying a tap that an aggregate holds leaves the aggregate running
//   with silence in that tap's channels.
//
// Creating and destroying taps and aggregates must not be done from an IO
// procedure ('nope').
#pragma once

#include "hal/HalClient.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kHalClassProcess = HAL_FOURCC('c', 'l', 'n', 't'),
  kHalClassTap = HAL_FOURCC('t', 'c', 'l', 's'),
  kHalClassAggregateDevice = HAL_FOURCC('a', 'a', 'g', 'g'),

  kHalSystemPropProcessObjectList = HAL_FOURCC('p', 'r', 's', '#'),
  // Qualifier: a pid_t; value the process object id, 0 when none.
  kHalSystemPropTranslatePIDToProcessObject = HAL_FOURCC('i', 'd', '2', 'p'),
  kHalSystemPropTapList = HAL_FOURCC('t', 'p', 's', '#'),
  kHalSystemPropTranslateUIDToTap = HAL_FOURCC('u', 'i', 'd', 't'),

  kHalProcessPropPID = HAL_FOURCC('p', 'p', 'i', 'd'),
  kHalProcessPropBundleID = HAL_FOURCC('p', 'b', 'i', 'd'),
  kHalProcessPropIsRunning = HAL_FOURCC('p', 'i', 'r', ' '),
  kHalProcessPropIsRunningOutput = HAL_FOURCC('p', 'i', 'r', 'o'),

  kHalTapPropUID = HAL_FOURCC('t', 'u', 'i', 'd'),
  kHalTapPropFormat = HAL_FOURCC('t', 'f', 'm', 't'),

  kHalAggregatePropTapList = HAL_FOURCC('t', 'a', 'p', '#'),
};

typedef enum HalTapMuteBehavior {
  kHalTapUnmuted = 0,
  kHalTapMuted = 1,
  kHalTapMutedWhenTapped = 2,
} HalTapMuteBehavior;

typedef struct HalTapDescription {
  const HalObjectID* processes;  // process objects
  uint32_t processCount;
  const char* const* bundleIDs;  // system version 26 or later
  uint32_t bundleIDCount;
  bool exclusive;              // tap every process except the listed ones
  bool mono;                   // mono mixdown; otherwise stereo
  bool isPrivate;
  bool processRestoreEnabled;  // system version 26 or later
  uint32_t muteBehavior;       // HalTapMuteBehavior
  const char* name;            // null: ""
  const char* uuid;            // canonical UUID text; null or "": a new one
} HalTapDescription;

// A stereo mixdown of `processes`: not exclusive, not private, unmuted, no
// bundle ids, no name, a new UUID.
void HalTapDescriptionInitStereoMixdown(HalTapDescription* description, const HalObjectID* processes,
                                        uint32_t processCount);

// 'nope' for an invalid description (unknown mute behaviour, a UUID that is
// not canonical or already used), '!obj' for an entry of `processes` that
// is not a process object, 'unop' for bundle ids or process restore before
// system version 26.
HalStatus HalHardwareCreateProcessTap(const HalTapDescription* description, HalObjectID* outTapID);
HalStatus HalHardwareDestroyProcessTap(HalObjectID tapID);

// 'nope' for a description that is not a JSON object, lacks "uid", reuses a
// UID or names a tap that does not exist.
HalStatus HalHardwareCreateAggregateDevice(const char* descriptionJSON, HalObjectID* outDeviceID);
HalStatus HalHardwareDestroyAggregateDevice(HalObjectID deviceID);

#ifdef __cplusplus
}  // extern "C"
#endif
