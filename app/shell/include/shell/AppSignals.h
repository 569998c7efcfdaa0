// The application-wide requests that reach views wherever they live: the
// status menu, the application menu and the settings sheet ask for them; the
// routing canvas opens its settings sheet or a preset wizard, the main
// window opens the agreement reader. Main thread only.
#pragma once

#include <QObject>
#include <QString>

namespace tandrel {

class AppSignals : public QObject {
  Q_OBJECT
 public:
  // The one hub of the process.
  static AppSignals& instance();

 signals:
  // A preset kind's raw value ("teams", "zoom"); other texts are ignored by
  // the receiver.
  void openPresetSetup(const QString& rawValue);
  void openSettingsSheet();
  void openEulaSheet();

 private:
  AppSignals() = default;
};

}  // namespace tandrel
