// The running application around its one view model: the main window, the
// status menu, the single-instance activation, the termination signals and
// the save and engine stop that every way of ending runs.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "canvas/CanvasChrome.h"  // completes the canvas's popover type
#include "canvas/TandrelCanvasView.h"
#include "viewmodel/RouterViewModel.h"

class QLocalServer;
class QSocketNotifier;

namespace tandrel {

class MainWindow;
class MenuBarController;
class UpdateChecker;

// One running instance per data folder: the first process listens on a
// local socket in the user's runtime folder; a later one asks it to show its
// window and leaves.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `key`: what identifies the instance (the data folder).
  explicit SingleInstance(const QString& key, QObject* parent = nullptr);

  // True when this process is the running instance (it then listens);
  // false when another instance answered and was asked to show itself.
  bool becomePrimary();
  QString serverName() const { return name_; }

 signals:
  void activationRequested();

 private:
  QString name_;
  QLocalServer* server_ = nullptr;
};

// SIGTERM, SIGINT and SIGHUP as a Qt signal: the handler only writes a byte
// into a pipe that the event loop reads.
class TerminationSignals : public QObject {
  Q_OBJECT
 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

 signals:
  void terminationRequested(int signalNumber);

 private:
  QSocketNotifier* notifier_ = nullptr;
};

class ApplicationShell : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // Show a tray icon (where the desktop has one).
    bool useTray = true;
    // The canvas's sheets and popovers of the pickers.
    canvas::CanvasPresenters presenters;
  };

  // Makes the view model (its start-up runs) over `environment`.
  ApplicationShell(RouterViewModelEnvironment environment, UpdateChecker& updater, Options options);
  ~ApplicationShell() override;

  // Shows the main window 0.1 s from now (after the event loop started).
  void start();
  // Ends the event loop at once (the windows are not asked: the main window
  // and the agreement gate refuse to close), after which shutdown() runs.
  void quit();
  // Saves the configuration and stops the engine; runs once.
  void shutdown();

  RouterViewModel& viewModel() { return *vm_; }
  MainWindow& mainWindow() { return *window_; }
  MenuBarController& statusMenu() { return *statusMenu_; }
  bool hasShutDown() const { return shutDown_; }

 private:
  RouterViewModelEnvironment environment_;
  std::unique_ptr<RouterViewModel> vm_;
  std::unique_ptr<MenuBarController> statusMenu_;
  std::unique_ptr<MainWindow> window_;
  bool shutDown_ = false;
};

}  // namespace tandrel
