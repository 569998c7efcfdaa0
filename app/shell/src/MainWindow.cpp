/*
 * Builds the main window: sidebar and canvas side by side, the menu bar, the device limit alert
 * and the agreement gate. Menu items that open sheets go out through the AppSignals hub and come
 * back to connections made in the constructor, which hold them back while the gate is pending. One
 * flag, set from the stored acceptance, drives this: the first show presents the gate and puts off
 * the update check until agreement. Closing the window hides or minimises it unless the close has
 * been allowed beforehand.
 */
#include "shell/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QSystemTrayIcon>

#include "ShellStyle.h"
#include "shell/AppSignals.h"
#include "shell/CanvasPresenters.h"
#include "shell/DeviceLimitAlert.h"
#include "shell/EULAStore.h"
#include "shell/EULAView.h"
#include "shell/HowToGuideView.h"
#include "shell/MenuBarController.h"
#include "shell/SettingsView.h"
#include "shell/SidebarView.h"
#include "shell/UpdateChecker.h"
#include "tandrel/Version.h"
#include "viewmodel/RouterViewModel.h"
#include "widgets/StudioTheme.h"

namespace tandrel {

namespace {

// The canvas's view of the update checker.
class CheckerUpdateSource : public canvas::CanvasUpdateSource {
 public:
  CheckerUpdateSource(UpdateChecker& checker, QObject* parent) : CanvasUpdateSource(parent), checker_(checker) {
    // Both notifications are folded into the one changed signal, so a listener has to read the
    // values again through the getters.
    connect(&checker_, &UpdateChecker::availableUpdateChanged, this, &CanvasUpdateSource::changed);
    connect(&checker_, &UpdateChecker::isBannerDismissedChanged, this, &CanvasUpdateSource::changed);
  }
  std::optional<Update> availableUpdate() const override {
    const auto& info = checker_.availableUpdate();
    if (!info) return std::nullopt;
    Update update;
    update.latestVersion = info->latestVersion.toStdString();
    if (info->releaseNotes) update.releaseNotes = info->releaseNotes->toStdString();
    return update;
  }
  bool isBannerDismissed() const override { return checker_.isBannerDismissed(); }
  std::string currentVersion() const override { return checker_.currentVersion().toStdString(); }
  void openDownloadPage() override { checker_.openDownloadPage(); }
  void skipAvailableUpdate() override { checker_.skipAvailableUpdate(); }
  void dismissBanner() override { checker_.dismissBanner(); }

 private:
  UpdateChecker& checker_;
};

// The one-point line between the sidebar and the canvas.
class VerticalDivider : public QWidget {
 public:
  VerticalDivider() { setFixedWidth(1); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), black(0.8)); }
};

}  // namespace

QString MainWindow::aboutText() {
  return QStringLiteral("Tandrel by Velmora Audio\nLow-latency macOS CoreAudio router & audio plugin host");
}

MainWindow::MainWindow(RouterViewModel& vm, UpdateChecker& updater, MenuBarController& statusMenu,
                       canvas::CanvasPresenters presenters, QWidget* parent)
    : QMainWindow(parent), vm_(vm), updater_(updater) {
  setWindowTitle(QStringLiteral("Tandrel"));
  setObjectName(QStringLiteral("main"));
  setMinimumSize(kMinimumSize);
  resize(kDefaultSize);
  // Used until setQuitAction() replaces it. exit() ends the event loop without asking the windows,
  // and allowClose_ lets a close that follows go through.
  quit_ = [this] {
    allowClose_ = true;
    QCoreApplication::exit(0);
  };
  // Must be set before buildMenus(), which puts the status menu in the menu bar when there is no
  // tray; closeEvent() relies on the same answer.
  trayAvailable_ = statusMenu.trayIcon() != nullptr;

  // Every presenter not given comes from the pickers and the shell.
  const canvas::CanvasPresenters made = applicationPresenters(vm_, updater_);
  // A presenter given by the caller wins. The list is spelled out, so a presenter without a line
  // here would stay empty when the caller leaves it out.
  if (!presenters.vst3Picker) presenters.vst3Picker = made.vst3Picker;
  if (!presenters.howToGuide) presenters.howToGuide = made.howToGuide;
  if (!presenters.savePreset) presenters.savePreset = made.savePreset;
  if (!presenters.settings) presenters.settings = made.settings;
  if (!presenters.presetSetup) presenters.presetSetup = made.presetSetup;
  if (!presenters.addSourceContent) presenters.addSourceContent = made.addSourceContent;
  if (!presenters.addOutputContent) presenters.addOutputContent = made.addOutputContent;
  if (!presenters.checklistBanner) presenters.checklistBanner = made.checklistBanner;

  auto* root = new QWidget;
  root->setAutoFillBackground(true);
  QPalette palette = root->palette();
  palette.setColor(QPalette::Window, StudioTheme::canvasBg);
  root->setPalette(palette);
  auto* row = new QHBoxLayout(root);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = new SidebarView(vm_);
  canvas_ = new canvas::TandrelCanvasView(vm_, std::move(presenters), new CheckerUpdateSource(updater_, this));
  row->addWidget(sidebar_);
  row->addWidget(new VerticalDivider);
  row->addWidget(canvas_, 1);
  setCentralWidget(root);

  buildMenus(statusMenu);
  // Its base class gets the window as parent, so the window deletes it and no pointer is kept.
  new DeviceLimitAlert(vm_, this);

  // Whether the gate is needed is read once, when the window is made.
  showEULAOnLaunch_ = !EULAStore::isAccepted();
  // The status menu acts outside this window (from the tray), where the
  // window's modal gate does not reach: it holds its changes while the gate
  // is up.
  statusMenu.setAgreementPending([window = QPointer<MainWindow>(this)] {
    // ApplicationShell destroys the window before the status menu, so this callback can outlive
    // the window. The QPointer is then null and the answer is false.
    return window && window->isShowingAgreementGate();
  });

  AppSignals& hub = AppSignals::instance();
  // Behind the agreement gate nothing opens over it: neither the settings
  // sheet nor a preset wizard (the reader is refused the same way).
  connect(&hub, &AppSignals::openSettingsSheet, canvas_, [this] {
    if (!showEULAOnLaunch_) canvas_->openSettingsSheet();
  });
  connect(&hub, &AppSignals::openPresetSetup, canvas_, [this](const QString& rawValue) {
    if (!showEULAOnLaunch_) canvas_->openPresetSetup(rawValue);
  });
  connect(&hub, &AppSignals::openEulaSheet, this, [this] { openReader(); });
}

MainWindow::~MainWindow() = default;

void MainWindow::buildMenus(MenuBarController& statusMenu) {
  QMenuBar* bar = menuBar();
  appMenu_ = bar->addMenu(QStringLiteral("Tandrel"));
  appMenu_->addAction(QStringLiteral("About Tandrel"), this, [this] { showAbout(); });
  appMenu_->addSeparator();
  // Goes through the hub instead of calling the canvas, so the agreement check in the constructor
  // applies.
  QAction* settings = appMenu_->addAction(QStringLiteral("Settings..."), this,
                                          [] { emit AppSignals::instance().openSettingsSheet(); });
  settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  appMenu_->addAction(QStringLiteral("Check for Updates..."), this, [this] { updater_.checkForUpdates(true); });
  appMenu_->addAction(QStringLiteral("License Agreement (EULA)..."), this,
                      [] { emit AppSignals::instance().openEulaSheet(); });
  appMenu_->addSeparator();
  QAction* quit = appMenu_->addAction(QStringLiteral("Quit Tandrel"), this, [this] {
    // quit_ is read when the item is chosen, so an action set after construction, as
    // ApplicationShell does, is the one that runs.
    if (quit_) quit_();
  });
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

  fileMenu_ = bar->addMenu(QStringLiteral("File"));
  QAction* newDevice =
      fileMenu_->addAction(QStringLiteral("New Virtual Device"), this, [this] { vm_.addNewVirtualDevice(); });
  newDevice->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));

  // Without a tray the status menu lives here, so everything it offers stays
  // reachable.
  if (!trayAvailable_) bar->addMenu(statusMenu.menu());
}

void MainWindow::showAbout() {
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QStringLiteral("About Tandrel"));
  box->setTextFormat(Qt::PlainText);
  box->setText(QStringLiteral("Tandrel\nVersion ") + QString::fromLatin1(kApplicationVersion));
  box->setInformativeText(aboutText());
  box->setIconPixmap(windowIcon().pixmap(64, 64));
  box->open();
}

void MainWindow::showMainWindow() {
  // show() alone would leave a minimised window minimised.
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
  // The agreement stays in front of the window it guards.
  if (gate_) {
    gate_->raise();
    gate_->activateWindow();
  }
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Spontaneous events come from the window system, for instance when the user restores a
  // minimised window. Only a show made by the program goes on below.
  if (event->spontaneous()) return;
  if (showEULAOnLaunch_) {
    if (!gatePresented_) {
      // Set before the queued call runs, so a second show in between does not queue another gate.
      gatePresented_ = true;
      // After the window has been laid out and mapped.
      QMetaObject::invokeMethod(this, [this] { presentGate(); }, Qt::QueuedConnection);
    }
    return;
  }
  // Reached again when the window comes back from the tray, not just at launch.
  updater_.checkForUpdatesOnLaunch();
}

void MainWindow::presentGate() {
  // The first show skipped the update check, so agreeing makes up for it.
  gate_ = new EULAView(/*requiresAcceptance=*/true, [this] { updater_.checkForUpdatesOnLaunch(); }, this);
  gate_->setQuitAction([this] {
    if (quit_) quit_();
  });
  gate_->setWindowModality(Qt::WindowModal);
  gate_->setAttribute(Qt::WA_DeleteOnClose);
  // The gate refuses reject() and closeEvent(), so finished follows from agreeing. Until then the
  // flag holds back the sheets and the reader.
  connect(gate_, &QDialog::finished, this, [this] { showEULAOnLaunch_ = false; });
  gate_->open();
}

void MainWindow::openReader() {
  // Refused while the gate is pending, and while reader_ still holds an open reader, so there is
  // one at a time.
  if (showEULAOnLaunch_ || reader_) return;
  reader_ = new EULAView(/*requiresAcceptance=*/false, {}, this);
  reader_->setWindowModality(Qt::WindowModal);
  reader_->setAttribute(Qt::WA_DeleteOnClose);
  reader_->open();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // ApplicationShell allows the close on its way out. Otherwise the event is ignored, so the
  // window object and its canvas live on.
  if (allowClose_) {
    QMainWindow::closeEvent(event);
    return;
  }
  event->ignore();
  // Hidden only when the tray icon can bring the window back.
  if (vm_.keepInMenuBarWhenClosed() && trayAvailable_) {
    hide();
  } else {
    showMinimized();
  }
}

}  // namespace tandrel
