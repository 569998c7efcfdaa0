// Which audio system the application starts on, and what it tells the user.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>

#include "AudioServerStartup.h"
#include "hal/HalServer.h"

namespace {

// Starts the audio server under different requests and checks which backend it ends up on and
// which note the user gets. The server is reached through global functions, so the fixture stops
// it after each test and clears the variable that misdirects PipeWire; each test also has a
// temporary folder of its own. The last two tests start no server and check only the note's
// wording and how an environment variable picks the backend.
class AudioServerStartup : public ::testing::Test {
 protected:
  void TearDown() override {
    // This also runs when a failed ASSERT has left the test body early; the check covers tests
    // that stopped the server themselves.
    if (HalServerIsRunning()) HalServerStop();
    unsetenv("PIPEWIRE_REMOTE");
  }
  QTemporaryDir dir;
};

TEST_F(AudioServerStartup, aSimulatedDeviceFileAlwaysMeansSimulatedDevices) {
  const QString file = dir.filePath("devices.json");
  QFile out(file);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(R"({"devices":[{"uid":"mic","name":"Mic","input":{"streams":[1]}}]})");
  out.close();
  tandrel::AudioSystemChoice choice;
  // PipeWire is asked for on purpose: the device file has to win over it.
  choice.backend = kHalBackendPipeWire;
  choice.deviceFile = QFile::encodeName(file);
  QString note;
  ASSERT_TRUE(tandrel::startAudioServer(tandrel::audioServerFolders(dir.path()), choice, &note));
  EXPECT_EQ(HalServerBackend(), kHalBackendSimulated);
  EXPECT_EQ(note, QStringLiteral("Audio system: simulated devices"));
}

TEST_F(AudioServerStartup, withoutAReachablePipeWireServerItRunsOnSimulatedDevicesAndSaysSo) {
  setenv("PIPEWIRE_REMOTE", "tandrel-no-such-pipewire-server", 1);
  EXPECT_FALSE(HalPipeWireReachable());
  for (HalBackendKind asked : {kHalBackendAutomatic, kHalBackendPipeWire}) {
    tandrel::AudioSystemChoice choice;
    choice.backend = asked;
    QString note;
    ASSERT_TRUE(tandrel::startAudioServer(tandrel::audioServerFolders(dir.path()), choice, &note)) << asked;
    EXPECT_EQ(HalServerBackend(), kHalBackendSimulated);
    EXPECT_TRUE(note.startsWith(QStringLiteral("Audio system: simulated devices (no PipeWire server is reachable")))
        << note.toStdString();
    // The next round has to start a server of its own, not meet this one still running.
    HalServerStop();
  }
}

TEST(AudioSystemNote, namesTheSystemTheServerRunsOn) {
  EXPECT_EQ(tandrel::audioSystemNoteText(kHalBackendPipeWire, true), QStringLiteral("Audio system: PipeWire"));
  EXPECT_EQ(tandrel::audioSystemNoteText(kHalBackendSimulated, false), QStringLiteral("Audio system: simulated devices"));
}

TEST(AudioSystemChoice, followsTheEnvironment) {
  struct Case {
    const char* backend;
    HalBackendKind expected;
  };
  // A capital letter does no harm, and an empty or unknown name means automatic instead of an
  // error.
  for (const Case& c : {Case{"pipewire", kHalBackendPipeWire}, Case{"Simulated", kHalBackendSimulated},
                        Case{"", kHalBackendAutomatic}, Case{"jack", kHalBackendAutomatic}}) {
    setenv("TANDREL_AUDIO_BACKEND", c.backend, 1);
    EXPECT_EQ(tandrel::audioSystemChoiceFromEnvironment().backend, c.expected) << c.backend;
  }
  unsetenv("TANDREL_AUDIO_BACKEND");
}

}  // namespace
