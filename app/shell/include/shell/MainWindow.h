// The main window "Tandrel": the device sidebar beside the routing canvas,
// the application's menus, the user-agreement gate and reader, and what
// closing the window means. The window is never destroyed while the
// application runs: closing it hides it (when a tray icon can bring it
// back and the view model keeps the application in the menu bar) or
// minimises it, and audio keeps running.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <functional>

#include "shell/EULAView.h"
#include "canvas/CanvasChrome.h"  // completes the canvas's popover type
#include "canvas/TandrelCanvasView.h"

class QMenu;

namespace tandrel {

class EULAView;
class MenuBarController;
class RouterViewModel;
class SidebarView;
class UpdateChecker;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr QSize kDefaultSize{1240, 760};
  static constexpr QSize kMinimumSize{960, 620};

  // `presenters`: the canvas's sheets and popovers; those not given are the
  // application's own (pickers, settings sheet, help guide). `statusMenu`: the
  // status menu, shown in the window's menu bar when there is no tray.
  MainWindow(RouterViewModel& vm, UpdateChecker& updater, MenuBarController& statusMenu,
             canvas::CanvasPresenters presenters = {}, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Shows the window (restored from minimised or hidden), raises and
  // activates it.
  void showMainWindow();
  // Lets the next close really close (the application is quitting).
  void allowClose() { allowClose_ = true; }

  // What "Decline & Quit" of the agreement gate and the menu's Quit run.
  void setQuitAction(std::function<void()> quit) { quit_ = std::move(quit); }

  // Parts, for tests.
  SidebarView* sidebar() const { return sidebar_; }
  canvas::TandrelCanvasView* canvas() const { return canvas_; }
  QMenu* applicationMenu() const { return appMenu_; }
  QMenu* fileMenu() const { return fileMenu_; }
  // The blocking agreement while it is up; the reader while it is open.
  EULAView* agreementGate() const { return gate_; }
  EULAView* agreementReader() const { return reader_; }
  bool isShowingAgreementGate() const { return showEULAOnLaunch_; }

  // "Tandrel by Velmora Audio" and the build's version, as the About box
  // shows them.
  static QString aboutText();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildMenus(MenuBarController& statusMenu);
  void presentGate();
  void openReader();
  void showAbout();

  RouterViewModel& vm_;
  UpdateChecker& updater_;
  std::function<void()> quit_;
  SidebarView* sidebar_ = nullptr;
  canvas::TandrelCanvasView* canvas_ = nullptr;
  QMenu* appMenu_ = nullptr;
  QMenu* fileMenu_ = nullptr;
  bool trayAvailable_ = false;
  bool showEULAOnLaunch_ = false;
  bool gatePresented_ = false;
  bool allowClose_ = false;
  QPointer<EULAView> gate_;
  QPointer<EULAView> reader_;
};

}  // namespace tandrel
