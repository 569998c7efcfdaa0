// The application as a process, started from the build tree with a data
// folder, user defaults and runtime folder of its own: a second launch
// leaves the first running, the termination signals save config.json
// (default document included) before the process ends, and under a virtual
// X server the main window shows, its screenshot is written into the build
// tree, and a second launch brings the running instance's minimised window
// back.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#include "model/ModelJson.h"
#include "shell/ApplicationShell.h"
#include "shell/EULAStore.h"

namespace tandrel {
namespace {

// One application process in its own folders.
class AppProcess {
 public:
  AppProcess() {
    EXPECT_TRUE(home.isValid());
    QDir(home.path()).mkpath(QStringLiteral("data"));
    QDir(home.path()).mkpath(QStringLiteral("config"));
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  QString dataFolder() const { return home.path() + QStringLiteral("/data/Tandrel"); }
  QString configPath() const { return dataFolder() + QStringLiteral("/config.json"); }

  void acceptAgreement() {
    QSettings defaults(home.path() + QStringLiteral("/config/Tandrel/Tandrel.conf"), QSettings::IniFormat);
    defaults.setValue(EULAStore::defaultsKey(), EULAStore::currentVersion());
    defaults.sync();
  }

  QProcessEnvironment environment(const QString& platform, const QString& display = {}) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), display);
    return env;
  }

  void start(QProcess& process, const QString& platform, const QString& display = {}) {
    process.setProcessEnvironment(environment(platform, display));
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(TANDREL_APP_PATH), {});
    ASSERT_TRUE(process.waitForStarted(10000));
  }

  // The running instance answers on its socket.
  bool waitUntilListening(QProcess& process) {
    qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/runtime")).toLocal8Bit());
    const QString name = SingleInstance(dataFolder()).serverName();
    for (int i = 0; i < 300; ++i) {
      if (process.state() != QProcess::Running) return false;
      if (QFile::exists(name)) return true;
      QTest::qWait(50);
    }
    return false;
  }

  static void signal(QProcess& process, int number) { ::kill(pid_t(process.processId()), number); }

  QTemporaryDir home;
};

AppSettingsModel readConfig(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  const QByteArray bytes = file.readAll();
  auto decoded = decodeAppSettings(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  EXPECT_TRUE(decoded.ok());
  return decoded.ok() ? std::move(decoded).value() : AppSettingsModel{};
}

TEST(AppProcess, eachTerminationSignalSavesTheDocumentAndEndsTheProcess) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    AppProcess app;
    QProcess process;
    app.start(process, QStringLiteral("offscreen"));
    ASSERT_TRUE(app.waitUntilListening(process));
    EXPECT_FALSE(QFile::exists(app.configPath()));
    // The window is up 0.1 s after the start; it refuses an ordinary close.
    QTest::qWait(400);
    AppProcess::signal(process, number);
    ASSERT_TRUE(process.waitForFinished(15000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    const AppSettingsModel saved = readConfig(app.configPath());
    ASSERT_EQ(saved.devices.size(), 1u);
    EXPECT_EQ(saved.devices[0].name, defaultVirtualDevice().name);
  }
}

TEST(AppProcess, theOlderDataFolderIsCopiedBeforeAnythingElseMakesTheNewOne) {
  AppProcess app;
  AppSettingsModel older;
  older.devices = {defaultVirtualDevice()};
  older.devices[0].name = "From before";
  const QString olderConfig = app.home.path() + QStringLiteral("/data/QEVVirodAzarov/config.json");
  ASSERT_TRUE(QDir().mkpath(QFileInfo(olderConfig).path()));
  QFile file(olderConfig);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray::fromStdString(encodeAppSettings(older).value()));
  file.close();
  QProcess process;
  app.start(process, QStringLiteral("offscreen"));
  ASSERT_TRUE(app.waitUntilListening(process));
  QTest::qWait(400);
  AppProcess::signal(process, SIGTERM);
  ASSERT_TRUE(process.waitForFinished(15000));
  EXPECT_EQ(process.exitCode(), 0);
  const AppSettingsModel saved = readConfig(app.configPath());
  ASSERT_EQ(saved.devices.size(), 1u);
  EXPECT_EQ(saved.devices[0].name, "From before");
  EXPECT_TRUE(QFile::exists(olderConfig));
}

TEST(AppProcess, aSecondLaunchLeavesTheRunningInstance) {
  AppProcess app;
  QProcess first;
  app.start(first, QStringLiteral("offscreen"));
  ASSERT_TRUE(app.waitUntilListening(first));
  QProcess second;
  app.start(second, QStringLiteral("offscreen"));
  ASSERT_TRUE(second.waitForFinished(15000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);
  AppProcess::signal(first, SIGTERM);
  ASSERT_TRUE(first.waitForFinished(15000));
  EXPECT_EQ(first.exitCode(), 0);
}

// A virtual X server for the window test: the given display, or one started
// here.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    display = qEnvironmentVariable("TANDREL_TEST_DISPLAY");
    if (!display.isEmpty()) return;
    xvfb.setProcessChannelMode(QProcess::SeparateChannels);
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                         QStringLiteral("0"), QStringLiteral("1400x900x24"), QStringLiteral("-nolisten"),
                                         QStringLiteral("tcp")});
    if (!xvfb.waitForStarted(5000)) return;
    // On a machine busy with other work the server took more than 10 s to
    // name its display; it names it once it is ready, or ends.
    QElapsedTimer waited;
    waited.start();
    while (display.isEmpty() && xvfb.state() == QProcess::Running && waited.elapsed() < kReadyMs) {
      xvfb.waitForReadyRead(100);
      const QByteArray line = xvfb.readAllStandardOutput().trimmed();
      if (!line.isEmpty()) display = QStringLiteral(":") + QString::fromLatin1(line);
    }
  }
  static constexpr qint64 kReadyMs = 60000;
  ~VirtualDisplay() {
    if (xvfb.state() == QProcess::Running) {
      xvfb.terminate();
      xvfb.waitForFinished(3000);
    }
  }
  QString display;
  QProcess xvfb;
};

TEST(AppWindow, showsTheMainWindowUnderAVirtualXServerAndQuittingSaves) {
  VirtualDisplay x;
  ASSERT_FALSE(x.display.isEmpty()) << "no virtual X server";
  AppProcess app;
  app.acceptAgreement();
  QProcess process;
  app.start(process, QStringLiteral("xcb"), x.display);
  ASSERT_TRUE(app.waitUntilListening(process));

  // The screen, grabbed through a connection of our own to the same server.
  QProcess grabber;
  grabber.setProcessEnvironment(app.environment(QStringLiteral("xcb"), x.display));
  const QString shot = QStringLiteral(TANDREL_SCREENSHOT_DIR "/app-main-window-xvfb.png");
  QDir().mkpath(QStringLiteral(TANDREL_SCREENSHOT_DIR));
  QFile::remove(shot);
  // Wait until the window has been mapped and painted: two equal grabs that
  // show the window's dark background at the screen's centre.
  bool shown = false;
  QImage last;
  for (int i = 0; i < 100 && !shown; ++i) {
    QTest::qWait(150);
    grabber.start(QStringLiteral(TANDREL_GRAB_PATH), {shot});
    ASSERT_TRUE(grabber.waitForFinished(10000));
    QImage image(shot);
    if (image.isNull()) continue;
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    shown = image == last && centre.lightness() < 60 && centre != QColor(Qt::black);
    last = image;
  }
  EXPECT_TRUE(shown) << "the window did not appear";
  EXPECT_EQ(process.state(), QProcess::Running);

  AppProcess::signal(process, SIGTERM);
  ASSERT_TRUE(process.waitForFinished(15000));
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_EQ(readConfig(app.configPath()).devices.size(), 1u);
}

#ifdef TANDREL_XWINDOW_PATH
// Runs the window tool on the process's main window: its exit code, and
// what it printed.
int windowTool(const QProcess& process, const QProcessEnvironment& env, const char* action,
               QString* printed = nullptr) {
  QProcess tool;
  tool.setProcessEnvironment(env);
  tool.start(QStringLiteral(TANDREL_XWINDOW_PATH), {QString::number(process.processId()), QString::fromLatin1(action)});
  if (!tool.waitForFinished(15000) || tool.exitStatus() != QProcess::NormalExit) return -1;
  if (printed) *printed = QString::fromLatin1(tool.readAllStandardOutput().trimmed());
  return tool.exitCode();
}

// Waits up to 10 s until the main window is "shown" or "hidden".
bool waitForWindow(const QProcess& process, const QProcessEnvironment& env, const QString& wanted) {
  for (int i = 0; i < 200; ++i) {
    QString state;
    if (windowTool(process, env, "state", &state) == 0 && state == wanted) return true;
    QTest::qWait(50);
  }
  return false;
}

TEST(AppWindow, aSecondLaunchBringsBackTheMinimisedWindowOfTheRunningInstance) {
  VirtualDisplay x;
  ASSERT_FALSE(x.display.isEmpty()) << "no virtual X server";
  AppProcess app;
  app.acceptAgreement();
  const QProcessEnvironment env = app.environment(QStringLiteral("xcb"), x.display);
  QProcess first;
  app.start(first, QStringLiteral("xcb"), x.display);
  ASSERT_TRUE(app.waitUntilListening(first));
  ASSERT_TRUE(waitForWindow(first, env, QStringLiteral("shown")));
  // Closing the window without a tray to hide it in minimises it.
  ASSERT_EQ(windowTool(first, env, "close"), 0) << "the window was not minimised on closing";
  ASSERT_TRUE(waitForWindow(first, env, QStringLiteral("hidden")));

  QProcess second;
  app.start(second, QStringLiteral("xcb"), x.display);
  ASSERT_TRUE(second.waitForFinished(15000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(waitForWindow(first, env, QStringLiteral("shown"))) << "the running instance stayed minimised";

  AppProcess::signal(first, SIGTERM);
  ASSERT_TRUE(first.waitForFinished(15000));
  EXPECT_EQ(first.exitCode(), 0);
}
#endif

}  // namespace
}  // namespace tandrel

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
