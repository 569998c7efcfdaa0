/*
 * Turns the data folder and two environment variables into server settings, starts the server and
 * words the outcome for the user. The start tries once, and a second time on simulated devices
 * only if PipeWire was explicitly chosen and failed. The note follows the backend the server
 * reports once running, not the one requested.
 */
#include "AudioServerStartup.h"

#include <QDir>
#include <QFile>
#include <cstdio>
#include <cstdlib>

namespace tandrel {

AudioServerFolders audioServerFolders(const QString& dataFolder) {
  const QString base = dataFolder + QStringLiteral("/Audio Server");
  return {base + QStringLiteral("/Plug-Ins/HAL"), base + QStringLiteral("/Storage")};
}

AudioSystemChoice audioSystemChoiceFromEnvironment() {
  AudioSystemChoice choice;
  // " PipeWire " matches too; unset or any other text leaves the automatic choice.
  const QByteArray backend = qgetenv("TANDREL_AUDIO_BACKEND").trimmed().toLower();
  if (backend == "pipewire") choice.backend = kHalBackendPipeWire;
  else if (backend == "simulated") choice.backend = kHalBackendSimulated;
  choice.deviceFile = qgetenv("TANDREL_AUDIO_DEVICE_FILE");
  return choice;
}

QString audioSystemNoteText(HalBackendKind running, bool pipeWireWanted) {
  if (running == kHalBackendPipeWire) return QStringLiteral("Audio system: PipeWire");
  if (pipeWireWanted)
    return QStringLiteral("Audio system: simulated devices (no PipeWire server is reachable, so nothing is heard "
                          "or recorded outside Tandrel)");
  return QStringLiteral("Audio system: simulated devices");
}

bool startAudioServer(const AudioServerFolders& folders, const AudioSystemChoice& choice, QString* note) {
  QDir().mkpath(folders.plugIns);
  QDir().mkpath(folders.storage);
  // The settings hold bare pointers into these arrays, so both must outlive the second start
  // attempt as well.
  const QByteArray plugIns = QFile::encodeName(folders.plugIns);
  const QByteArray storage = QFile::encodeName(folders.storage);
  HalServerSettings settings;
  HalServerSettingsInit(&settings);
  settings.plugInFolder = plugIns.constData();
  settings.storageFolder = storage.constData();
  settings.clockMode = kHalClockRealTime;
  settings.deviceFile = choice.deviceFile.isEmpty() ? nullptr : choice.deviceFile.constData();
  // A device file overrides even an explicit "pipewire", which also rules out the retry and the
  // unreachable message below.
  settings.backend = choice.deviceFile.isEmpty() ? choice.backend : kHalBackendSimulated;
  // Worked out before the retry overwrites settings.backend; otherwise the note after a fallback
  // would not mention PipeWire.
  const bool pipeWireWanted = settings.backend == kHalBackendPipeWire ||
                              (settings.backend == kHalBackendAutomatic && choice.deviceFile.isEmpty());
  HalStatus status = HalServerStart(&settings);
  if (status != kHalNoError && settings.backend == kHalBackendPipeWire) {
    char why[512] = {};
    HalServerCopyLastError(why, sizeof why);
    std::fprintf(stderr, "tandrel: PipeWire did not start (%s)\n", why);
    settings.backend = kHalBackendSimulated;
    status = HalServerStart(&settings);
  }
  if (status != kHalNoError) {
    std::fprintf(stderr, "tandrel: the audio server did not start (status %d)\n", int(status));
    return false;
  }
  const HalBackendKind running = HalServerBackend();
  if (running != kHalBackendPipeWire && pipeWireWanted)
    std::fprintf(stderr, "tandrel: no PipeWire server is reachable; running on simulated audio devices\n");
  // Reached only on success: after a failed start the caller's string keeps its old content. Null
  // skips the note.
  if (note) *note = audioSystemNoteText(running, pipeWireWanted);
  return true;
}

}  // namespace tandrel
