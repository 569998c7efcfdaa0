// The in-process audio server the engine talks to: started once at launch
// with the folder the driver installation copies drivers into, so an
// installed driver is loaded at every start.
#pragma once

#include <QString>

#include "hal/HalServer.h"

namespace tandrel {

struct AudioServerFolders {
  // Drivers ("<Name>.driver" bundles) loaded at start.
  QString plugIns;
  // The drivers' persistent storage.
  QString storage;
};

// Folders under `dataFolder` (the application's data folder).
AudioServerFolders audioServerFolders(const QString& dataFolder);

// Which audio system to start on. By default the session's PipeWire server
// when one answers, else simulated devices. TANDREL_AUDIO_BACKEND
// ("pipewire" or "simulated") asks for one; a simulated device file
// (TANDREL_AUDIO_DEVICE_FILE) always means simulated devices.
struct AudioSystemChoice {
  HalBackendKind backend = kHalBackendAutomatic;
  QByteArray deviceFile;
};
AudioSystemChoice audioSystemChoiceFromEnvironment();

// The line the settings sheet shows about the audio system the server runs
// on. `pipeWireWanted`: PipeWire was asked for or would have been chosen.
QString audioSystemNoteText(HalBackendKind running, bool pipeWireWanted);

// Starts the server in real-time mode; when PipeWire was asked for and does
// not start, falls back to simulated devices. False (with a message on
// standard error) when no server starts, in which case the application runs
// without audio devices. `*note` gets the line for the settings sheet.
bool startAudioServer(const AudioServerFolders& folders, const AudioSystemChoice& choice, QString* note);

}  // namespace tandrel
