// The status menu: the application's way back while its window is hidden.
// A tray icon shows whether the virtual driver is loaded; its menu reports
// the routing state, offers the driver installation and a pending update,
// opens the window, switches devices on and off, starts presets, toggles
// the keep-in-menu-bar setting and reaches settings, the update check and
// Quit. The menu is built from the current state every time it opens and
// whenever that state changes. Where the desktop has no tray, the main
// window shows the same menu in its menu bar.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tandrel {

class RouterViewModel;
class UpdateChecker;

class MenuBarController : public QObject {
  Q_OBJECT
 public:
  // Delay between showing the window and the request that follows it.
  static constexpr int kRequestDelayMs = 100;

  // `useTray`: show a tray icon (only where the desktop has a tray).
  MenuBarController(UpdateChecker& updater, bool useTray, QObject* parent = nullptr);
  ~MenuBarController() override;

  // Replaces the view model and the show-window callback; the icon and menu
  // follow the new view model.
  void attach(RouterViewModel* vm, std::function<void()> onOpenMainWindow);
  // What "Quit Tandrel" does (default: the application's quit()).
  void setQuitAction(std::function<void()> quit) { quit_ = std::move(quit); }
  // While `pending` answers true, the user agreement waits in the main
  // window: the items that would change the document, the engine or the
  // driver only bring the window (and the agreement) forward. Opening the
  // window, the update check, the keep-in-menu-bar setting and Quit work as
  // always.
  void setAgreementPending(std::function<bool()> pending) { agreementPending_ = std::move(pending); }

  // The menu, as of its last build.
  QMenu* menu() const { return menu_; }
  // The tray icon; null without a tray.
  QSystemTrayIcon* trayIcon() const { return tray_; }
  // Builds the menu again from the current state.
  void rebuildMenu();

  // The icon's look for a driver state.
  struct Appearance {
    QString symbol;
    QString accessibleDescription;
    QString fallbackTitle;
    QString toolTip;
  };
  static Appearance appearanceFor(bool driverLoaded);
  static QIcon iconFor(const Appearance& appearance);
  const Appearance& appearance() const { return appearance_; }

 private:
  // Everything the menu shows, to tell the changes that need a rebuild.
  struct Content {
    bool hasViewModel = false;
    bool driverLoaded = true;
    std::optional<QString> updateVersion;
    std::vector<std::tuple<std::string, std::string, bool>> devices;  // id, name, enabled
    std::vector<std::pair<std::string, std::string>> presets;         // id, name
    bool keepInMenuBarWhenClosed = false;
    bool operator==(const Content&) const = default;
  };
  Content currentContent() const;

  void updateStatusButtonAppearance(bool driverLoaded);
  void scheduleRebuild();
  void showWindowThen(std::function<void()> request);
  // True when the agreement is pending: the window was brought forward in
  // place of the change.
  bool heldForAgreement();

  UpdateChecker& updater_;
  QPointer<RouterViewModel> vm_;
  std::function<void()> onOpenMainWindow_;
  std::function<void()> quit_;
  std::function<bool()> agreementPending_;
  QMenu* menu_;
  QSystemTrayIcon* tray_ = nullptr;
  Appearance appearance_;
  QList<QMetaObject::Connection> vmConnections_;
  bool rebuildPending_ = false;
  Content builtContent_;
};

}  // namespace tandrel
