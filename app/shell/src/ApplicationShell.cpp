/*
 * Runs the process from launch to end: it admits one running instance per key, turns termination
 * signals into a Qt signal and owns the view model, the status menu and the main window. A later
 * launch reaches the first one over a local socket, sends its request and gets false from
 * becomePrimary(). Both the end of the event loop and the destructor lead to shutdown(), whose
 * flag lets its saving and stopping run once.
 */
#include "shell/ApplicationShell.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/MainWindow.h"
#include "shell/MenuBarController.h"
#include "shell/UpdateChecker.h"

namespace tandrel {

// ---- SingleInstance ---------------------------------------------------------------------------

namespace {
constexpr int kConnectTimeoutMs = 1000;
const QByteArray kShowRequest = QByteArrayLiteral("show\n");
}  // namespace

SingleInstance::SingleInstance(const QString& key, QObject* parent) : QObject(parent) {
  // Sixteen hex digits give every key a name of the same length, which matters because a Unix
  // socket path has a small limit (108 bytes on Linux). In /run/user/1000 the path comes to 14 + 9
  // + 16 = 39 characters.
  const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
  name_ = folder + QStringLiteral("/tandrel-") + QString::fromLatin1(digest);
}

bool SingleInstance::becomePrimary() {
  {
    // The probe has to come first: removing the name before asking would cut off an instance that
    // is still listening.
    QLocalSocket probe;
    probe.connectToServer(name_);
    if (probe.waitForConnected(kConnectTimeoutMs)) {
      probe.write(kShowRequest);
      probe.waitForBytesWritten(kConnectTimeoutMs);
      probe.disconnectFromServer();
      return false;
    }
  }
  // Nobody answers: a socket left behind by an ended instance goes.
  QLocalServer::removeServer(name_);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    // Still the running instance; only activation from a second launch is
    // lost.
    qWarning("tandrel: cannot listen on %s: %s", qPrintable(name_), qPrintable(server_->errorString()));
    return true;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // One newConnection signal may stand for several waiting connections, so the queue is emptied
    // each time.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // Only the one request a second instance sends; anything else is
        // dropped with the connection.
        const QByteArray line = socket->readLine(16);
        if (line == kShowRequest) emit activationRequested();
        socket->disconnectFromServer();
      });
    }
  });
  return true;
}

// ---- TerminationSignals -------------------------------------------------------------------------

namespace {
// The handler writes to element 1 and the notifier reads from element 0; -1 means the pair has not
// been made. It is a global because a signal handler gets no object to work on.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int signalNumber) {
  // The signal number itself travels through the pair: SIGTERM is 15, so terminationRequested(15)
  // is emitted from the event loop.
  const char byte = static_cast<char>(signalNumber);
  // Nothing else is safe here; a full pipe already holds a request.
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}
}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (signalPipe[0] < 0) {
    // On failure no handler is installed, so the signals keep the action they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  }
  notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char byte = 0;
    if (::read(signalPipe[0], &byte, 1) == 1) emit terminationRequested(byte);
  });
  struct sigaction action = {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

// ---- ApplicationShell -----------------------------------------------------------------------------

ApplicationShell::ApplicationShell(RouterViewModelEnvironment environment, UpdateChecker& updater, Options options)
    : environment_(environment) {
  // environment_ was copied before this move, because shutdown() still needs its bridge.
  vm_ = std::make_unique<RouterViewModel>(std::move(environment));
  statusMenu_ = std::make_unique<MenuBarController>(updater, options.useTray);
  window_ = std::make_unique<MainWindow>(*vm_, updater, *statusMenu_, std::move(options.presenters));
  statusMenu_->attach(vm_.get(), [this] { window_->showMainWindow(); });
  statusMenu_->setQuitAction([this] { quit(); });
  window_->setQuitAction([this] { quit(); });

  // Every way of ending saves and stops the engine: quit, the signals (the
  // caller connects them to quit()) and the session's end.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { shutdown(); });
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
      if (vm_) vm_->saveConfig();
    });
  }
}

ApplicationShell::~ApplicationShell() {
  shutdown();
  // The window and the status menu both refer to the view model, so it is destroyed last.
  window_.reset();
  statusMenu_.reset();
  vm_.reset();
}

void ApplicationShell::start() {
  // The window as context object cancels the timer if it is destroyed within the 100 ms.
  QTimer::singleShot(100, window_.get(), [this] { window_->showMainWindow(); });
}

void ApplicationShell::quit() {
  window_->allowClose();
  // exit(), not quit(): quit() first asks every window to close, and the
  // agreement gate and the main window refuse.
  QCoreApplication::exit(0);
}

void ApplicationShell::shutdown() {
  // In a normal run aboutToQuit gets here first and the destructor second.
  if (shutDown_) return;
  shutDown_ = true;
  if (window_) window_->allowClose();
  if (vm_) vm_->saveConfig();
  if (environment_.bridge) environment_.bridge->stopAll();
}

}  // namespace tandrel
