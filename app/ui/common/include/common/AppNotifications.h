// The three application-wide requests that travel between views that do not
// know each other: open the preset wizard for a kind, open the settings
// sheet, open the user agreement for reading. One hub for the process, used
// on the main thread; a post reaches every receiver at once.
#pragma once

#include <QObject>
#include <QString>

namespace tandrel {

class AppNotifications : public QObject {
  Q_OBJECT
 public:
  // The process's hub, made on first use.
  static AppNotifications& instance();

  // The object of the request is a preset kind's raw value ("teams",
  // "zoom"); receivers ignore any other text.
  void postOpenPresetSetup(const QString& kindRawValue) { emit openPresetSetup(kindRawValue); }
  void postOpenSettingsSheet() { emit openSettingsSheet(); }
  void postOpenEulaSheet() { emit openEulaSheet(); }

 signals:
  void openPresetSetup(const QString& kindRawValue);
  void openSettingsSheet();
  void openEulaSheet();

 private:
  using QObject::QObject;
};

}  // namespace tandrel
