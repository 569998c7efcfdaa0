// The in-process audio server the engine talks to: started once at launch
// with the folder the driver installation copies drivers into, so an
// installed driver is loaded at every start.
#pragma once

#include <QString>

namespace tandrel {

struct AudioServerFolders {
  // Drivers ("<Name>.driver" bundles) loaded at start.
  QString plugIns;
  // The drivers' persistent storage.
  QString storage;
};

// Folders under `dataFolder` (the application's data folder).
AudioServerFolders audioServerFolders(const QString& dataFolder);

// Starts the server in real-time mode with the default devices; false (with
// a message on standard error) when it cannot start, in which case the
// application runs without audio devices.
bool startAudioServer(const AudioServerFolders& folders);

}  // namespace tandrel
