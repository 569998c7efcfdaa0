// tandrel: the application. One instance per data folder: a second launch
// asks the running one to show its window and exits.
#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QStyleFactory>

#include "AudioServerStartup.h"
#include "shell/AudioSystemNote.h"
#include "shell/ApplicationShell.h"
#include "shell/MainWindow.h"
#include "shell/UpdateChecker.h"
#include "viewmodel/EngineBridgeAdapter.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioTheme.h"

#include <QSystemTrayIcon>

namespace {

// The user's data location ($XDG_DATA_HOME) that holds the application's
// folder "Tandrel".
QString dataLocation() { return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation); }

void applyDarkLook(QApplication& app) {
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  QPalette palette;
  palette.setColor(QPalette::Window, tandrel::StudioTheme::chromeBg);
  palette.setColor(QPalette::WindowText, Qt::white);
  palette.setColor(QPalette::Base, tandrel::StudioTheme::canvasBg);
  palette.setColor(QPalette::AlternateBase, tandrel::StudioTheme::cardBg);
  palette.setColor(QPalette::Text, Qt::white);
  palette.setColor(QPalette::Button, tandrel::grey(0.22));
  palette.setColor(QPalette::ButtonText, Qt::white);
  palette.setColor(QPalette::ToolTipBase, tandrel::grey(0.16));
  palette.setColor(QPalette::ToolTipText, Qt::white);
  palette.setColor(QPalette::Highlight, tandrel::StudioTheme::sourceAccent);
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::PlaceholderText, tandrel::grey(0.5));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, tandrel::grey(0.45));
  palette.setColor(QPalette::Disabled, QPalette::Text, tandrel::grey(0.45));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, tandrel::grey(0.45));
  app.setPalette(palette);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Tandrel"));
  QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Tandrel"));
  QGuiApplication::setDesktopFileName(QStringLiteral("tandrel"));
  // Closing the window (or an alert while it is hidden) never ends the
  // application; only Quit, a termination signal or the session's end do.
  QGuiApplication::setQuitOnLastWindowClosed(false);

  const QString location = dataLocation();
  tandrel::SingleInstance instance(location + QStringLiteral("/Tandrel"));
  if (!instance.becomePrimary()) return 0;
  // Settled before the audio server makes its folders there, so that the
  // one-time copy of the older folder is not taken for done; the view model
  // keeps its files in the same folder.
  const QString folder = tandrel::prepareAppSupportDir(location);
  const QString serverBase = folder.isEmpty() ? location + QStringLiteral("/Tandrel") : folder;
  tandrel::TerminationSignals terminations;

  tandrel::loadStudioFonts();
  applyDarkLook(app);
  QString audioSystem;
  tandrel::startAudioServer(tandrel::audioServerFolders(serverBase), tandrel::audioSystemChoiceFromEnvironment(),
                            &audioSystem);
  tandrel::setAudioSystemNote(audioSystem);

  tandrel::ApplicationShell::Options options;
  options.useTray = QSystemTrayIcon::isSystemTrayAvailable();
  tandrel::RouterViewModelEnvironment environment = tandrel::applicationEnvironment();
  environment.appSupportDir = folder;
  tandrel::ApplicationShell shell(std::move(environment), tandrel::UpdateChecker::shared(), std::move(options));
  QObject::connect(&terminations, &tandrel::TerminationSignals::terminationRequested, &shell,
                   [&shell] { shell.quit(); });
  QObject::connect(&instance, &tandrel::SingleInstance::activationRequested, &shell,
                   [&shell] { shell.mainWindow().showMainWindow(); });
  shell.start();
  const int status = app.exec();
  shell.shutdown();
  return status;
}
