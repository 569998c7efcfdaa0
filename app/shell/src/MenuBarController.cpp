/*
 * Keeps a status menu, and a tray icon when one is asked for, in step with a view model and an
 * update checker. attach() supplies the view model and the callback that opens the main window.
 * Change signals go through scheduleRebuild(), which waits for the event loop and rebuilds if
 * currentContent() differs from the snapshot last built; opening the menu rebuilds it regardless.
 * Entries either act on the view model or updater directly, or open the window first and then send
 * a request through AppSignals.
 */
#include "shell/MenuBarController.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>

#include "shell/AppSignals.h"
#include "shell/UpdateChecker.h"
#include "viewmodel/RouterViewModel.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioSymbols.h"

namespace tandrel {

// The menu is created without a parent, so the destructor has to delete it; QSystemTrayIcon does
// not take ownership of its context menu. The updater is held by reference and must outlive this
// object.
MenuBarController::MenuBarController(UpdateChecker& updater, bool useTray, QObject* parent)
    : QObject(parent), updater_(updater), menu_(new QMenu) {
  menu_->setTitle(QStringLiteral("Status"));
  // Default action of the Quit entry. The entry tests quit_ before calling it, so an empty
  // function makes Quit do nothing.
  quit_ = [] { QCoreApplication::quit(); };
  // Built afresh each time it opens.
  connect(menu_, &QMenu::aboutToShow, this, [this] { rebuildMenu(); });
  connect(&updater_, &UpdateChecker::availableUpdateChanged, this, [this] { scheduleRebuild(); });
  if (useTray) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(menu_);
    // A click on the icon opens the menu too, like the menu bar's item.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // Trigger is the plain click. A context click is already served by setContextMenu(), so
      // reacting to other reasons could open the menu twice.
      if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
  }
  // Until attach() brings a view model the driver is taken as loaded, which matches the header
  // text rebuildMenu() picks without one. The icon is set before show(), since a tray icon needs
  // one to be visible.
  updateStatusButtonAppearance(true);
  rebuildMenu();
  if (tray_) tray_->show();
}

MenuBarController::~MenuBarController() { delete menu_; }

// May be called again with another view model or with null. The old connections are dropped first,
// otherwise a former view model would go on triggering rebuilds here. With null, the menu loses
// its driver, bus, preset and keep-running entries.
void MenuBarController::attach(RouterViewModel* vm, std::function<void()> onOpenMainWindow) {
  for (const auto& connection : vmConnections_) disconnect(connection);
  vmConnections_.clear();
  vm_ = vm;
  onOpenMainWindow_ = std::move(onOpenMainWindow);
  if (vm_) {
    updateStatusButtonAppearance(vm_->driverLoaded());
    vmConnections_ << connect(vm_, &RouterViewModel::driverLoadedChanged, this, [this] {
      if (vm_) updateStatusButtonAppearance(vm_->driverLoaded());
      scheduleRebuild();
    });
    // The braced list works because these signals share one member pointer type; a signal with
    // different parameters needs its own connect. driverLoadedChanged is connected separately
    // since it must also redraw the icon.
    for (auto signal : {&RouterViewModel::devicesChanged, &RouterViewModel::customPresetsChanged,
                        &RouterViewModel::keepInMenuBarWhenClosedChanged}) {
      vmConnections_ << connect(vm_, signal, this, [this] { scheduleRebuild(); });
    }
  }
  rebuildMenu();
}

MenuBarController::Appearance MenuBarController::appearanceFor(bool driverLoaded) {
  if (driverLoaded) {
    return {QStringLiteral("slider.horizontal.3"), QStringLiteral("Tandrel"), QStringLiteral("TL"),
            QStringLiteral("Tandrel by Velmora Audio")};
  }
  return {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("Tandrel — Driver Not Installed"),
          QStringLiteral("TL!"), QStringLiteral("Tandrel — Virtual Audio Driver Not Installed (Click to install)")};
}

// The symbol in a light grey that reads on dark and light panels; the title
// text where the symbol cannot be drawn.
QIcon MenuBarController::iconFor(const Appearance& appearance) {
  QIcon icon;
  // One pixmap per size lets the panel choose a close match instead of scaling. Symbol and text
  // grow with the side: at 32 pixels the symbol is drawn at 25.6 and the fallback text at 14.4.
  for (int side : {16, 22, 32, 48}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour(0xd8, 0xd8, 0xdc);
    if (hasStudioSymbol(appearance.symbol)) {
      drawStudioSymbol(painter, QRectF(0, 0, side, side), appearance.symbol, side * 0.8, colour);
    } else {
      painter.setPen(colour);
      painter.setFont(studioFont(side * 0.45, QFont::Bold));
      painter.drawText(pixmap.rect(), Qt::AlignCenter, appearance.fallbackTitle);
    }
    // Painting has to end before the pixmap is handed to the icon, as a pixmap must not be copied
    // while a painter is active on it.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// The appearance is stored even without a tray, so appearance_ reflects the last driver state
// passed in either way.
void MenuBarController::updateStatusButtonAppearance(bool driverLoaded) {
  appearance_ = appearanceFor(driverLoaded);
  if (!tray_) return;
  tray_->setIcon(iconFor(appearance_));
  tray_->setToolTip(appearance_.toolTip);
}

// Merges bursts of signals: the first one queues a zero-delay timer and later ones return early
// until it fires, so three changes in one event handler cost one comparison and at most one
// rebuild. The timer is bound to this object and does not fire after its destruction.
void MenuBarController::scheduleRebuild() {
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    rebuildPending_ = false;
    // An open menu is not rebuilt under the pointer; it is rebuilt when it
    // opens next. Signals that change nothing the menu shows (a volume step
    // reports the devices as changed) leave it as it is.
    if (!menu_->isVisible() && currentContent() != builtContent_) rebuildMenu();
  });
}

// Snapshot of the model data the menu displays. Anything new that rebuildMenu() shows must be
// added here as well, or a change to it will not cause a rebuild until the menu is next opened.
// Without a view model the remaining fields keep their defaults.
MenuBarController::Content MenuBarController::currentContent() const {
  Content content;
  if (const auto& update = updater_.availableUpdate()) content.updateVersion = update->latestVersion;
  RouterViewModel* vm = vm_.data();
  if (!vm) return content;
  content.hasViewModel = true;
  content.driverLoaded = vm->driverLoaded();
  for (const VirtualDeviceModel& device : vm->devices()) {
    content.devices.push_back({device.id, device.name, device.enabled});
  }
  for (const CustomPatchPreset& preset : vm->customPresets()) content.presets.push_back({preset.id, preset.name});
  content.keepInMenuBarWhenClosed = vm->keepInMenuBarWhenClosed();
  return content;
}

// The delay lets the window come up before the request is emitted. The timer's context is the
// AppSignals instance rather than this object, so the request still goes out if the controller is
// destroyed meanwhile.
void MenuBarController::showWindowThen(std::function<void()> request) {
  if (onOpenMainWindow_) onOpenMainWindow_();
  QTimer::singleShot(kRequestDelayMs, &AppSignals::instance(), std::move(request));
}

// Returns true when the action must not go ahead; callers then return at once. The main window is
// opened in that case, so the click still has a visible effect. An unset agreementPending_ counts
// as nothing pending.
bool MenuBarController::heldForAgreement() {
  if (!agreementPending_ || !agreementPending_()) return false;
  if (onOpenMainWindow_) onOpenMainWindow_();
  return true;
}

void MenuBarController::rebuildMenu() {
  // clear() deletes the menu's own items but leaves the submenus, which are
  // children of the menu: delete those with their items too.
  const QList<QMenu*> submenus = menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly);
  menu_->clear();
  qDeleteAll(submenus);
  // Recorded on each rebuild, including those from aboutToShow, so the comparison in
  // scheduleRebuild() is against what the menu really holds.
  builtContent_ = currentContent();
  RouterViewModel* vm = vm_.data();
  const bool routingActive = !vm || vm->driverLoaded();

  QAction* header = menu_->addAction(routingActive ? QStringLiteral("Tandrel — Audio Routing Active")
                                                   : QStringLiteral("Tandrel — Virtual Audio Driver Not Installed"));
  header->setEnabled(false);

  if (vm && !vm->driverLoaded()) {
    menu_->addAction(QStringLiteral("Install Virtual Audio Driver..."), this, [this] {
      if (heldForAgreement()) return;
      if (onOpenMainWindow_) onOpenMainWindow_();
      // vm_ is tested again inside the handlers because the view model may have gone away between
      // building the menu and the click.
      if (vm_) vm_->installDriver();
    });
  }
  if (const auto& update = updater_.availableUpdate()) {
    QString version = update->latestVersion;
    // Menus read a single ampersand as a shortcut marker and hide it. Doubling it keeps the text
    // intact: "1.0 & up" is passed as "1.0 && up" and shown as "1.0 & up". Device and preset names
    // get the same treatment.
    version.replace(QLatin1Char('&'), QStringLiteral("&&"));
    menu_->addAction(QStringLiteral("Update Available: v") + version + QStringLiteral(" — Download..."), this,
                     [this] { updater_.openDownloadPage(); });
  }
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Open Tandrel Window"), this, [this] {
    if (onOpenMainWindow_) onOpenMainWindow_();
  });

  if (vm && !vm->devices().empty()) {
    QMenu* buses = menu_->addMenu(QStringLiteral("Virtual Audio Buses"));
    for (const VirtualDeviceModel& device : vm->devices()) {
      QString title = QString::fromStdString(device.name);
      title.replace(QLatin1Char('&'), QStringLiteral("&&"));
      QAction* item = buses->addAction(title);
      item->setCheckable(true);
      item->setChecked(device.enabled);
      // The id travels with the item instead of a reference to the device, since the device list
      // can change before the click.
      item->setData(QString::fromStdString(device.id));
      connect(item, &QAction::triggered, this, [this, item] {
        // The click has already flipped the check mark by now. If the action is held, the mark is
        // put right by the rebuild at the next opening, which reads the device's state again.
        if (heldForAgreement()) return;
        const QVariant id = item->data();
        if (vm_ && id.typeId() == QMetaType::QString) vm_->toggleDeviceEnabled(id.toString().toStdString());
      });
    }
  }
  if (vm) {
    QMenu* presets = menu_->addMenu(QStringLiteral("Quick Presets"));
    presets->addAction(QStringLiteral("Microsoft Teams (Mic + App)..."), this, [this] {
      showWindowThen([] { emit AppSignals::instance().openPresetSetup(QStringLiteral("teams")); });
    });
    presets->addAction(QStringLiteral("Zoom (Mic + App)..."), this, [this] {
      showWindowThen([] { emit AppSignals::instance().openPresetSetup(QStringLiteral("zoom")); });
    });
    if (!vm->customPresets().empty()) {
      presets->addSeparator();
      for (const CustomPatchPreset& preset : vm->customPresets()) {
        QString title = QString::fromStdString(preset.name);
        title.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* item = presets->addAction(title);
        item->setData(QString::fromStdString(preset.id));
        connect(item, &QAction::triggered, this, [this, item] {
          if (heldForAgreement()) return;
          const QVariant id = item->data();
          if (!vm_ || id.typeId() != QMetaType::QString) return;
          const std::string wanted = id.toString().toStdString();
          for (const CustomPatchPreset& p : vm_->customPresets()) {
            if (p.id == wanted) {
              // Copied because applying a preset may alter the list being walked, which would
              // leave p dangling. The return ends the loop for the same reason. If the preset has
              // been removed since the menu was built, nothing matches and nothing happens.
              const CustomPatchPreset chosen = p;
              vm_->applyCustomPreset(chosen);
              return;
            }
          }
        });
      }
    }
  }
  menu_->addSeparator();
  if (vm) {
    QAction* keep = menu_->addAction(QStringLiteral("Keep Running in Menu Bar When Closed"));
    keep->setCheckable(true);
    keep->setChecked(vm->keepInMenuBarWhenClosed());
    connect(keep, &QAction::triggered, this, [this] {
      // Inverts the view model's current value rather than trusting the item's check mark, which
      // may be older.
      if (vm_) vm_->setKeepInMenuBarWhenClosed(!vm_->keepInMenuBarWhenClosed());
    });
  }
  QAction* settings = menu_->addAction(QStringLiteral("Settings..."), this, [this] {
    showWindowThen([] { emit AppSignals::instance().openSettingsSheet(); });
  });
  settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  // With widget scope the menu shows the key combination without claiming it across the
  // application, so it does not compete with the same shortcut in a window. Quit is set up
  // likewise.
  settings->setShortcutContext(Qt::WidgetShortcut);
  menu_->addAction(QStringLiteral("Check for Updates..."), this, [this] { updater_.checkForUpdates(true); });
  menu_->addSeparator();
  QAction* quit = menu_->addAction(QStringLiteral("Quit Tandrel"), this, [this] {
    if (quit_) quit_();
  });
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutContext(Qt::WidgetShortcut);
}

}  // namespace tandrel
