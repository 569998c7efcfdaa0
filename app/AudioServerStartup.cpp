#include "AudioServerStartup.h"

#include <QDir>
#include <QFile>
#include <cstdio>

#include "hal/HalServer.h"

namespace tandrel {

AudioServerFolders audioServerFolders(const QString& dataFolder) {
  const QString base = dataFolder + QStringLiteral("/Audio Server");
  return {base + QStringLiteral("/Plug-Ins/HAL"), base + QStringLiteral("/Storage")};
}

bool startAudioServer(const AudioServerFolders& folders) {
  QDir().mkpath(folders.plugIns);
  QDir().mkpath(folders.storage);
  const QByteArray plugIns = QFile::encodeName(folders.plugIns);
  const QByteArray storage = QFile::encodeName(folders.storage);
  HalServerSettings settings;
  HalServerSettingsInit(&settings);
  settings.plugInFolder = plugIns.constData();
  settings.storageFolder = storage.constData();
  settings.clockMode = kHalClockRealTime;
  const HalStatus status = HalServerStart(&settings);
  if (status != kHalNoError) {
    std::fprintf(stderr, "tandrel: the audio server did not start (status %d)\n", int(status));
    return false;
  }
  return true;
}

}  // namespace tandrel
