// The application's user defaults: one settings store per user, organisation
// and application "Tandrel" (on Linux ~/.config/Tandrel/Tandrel.conf).
#pragma once

#include <QSettings>

namespace tandrel {

class UserDefaults : public QSettings {
 public:
  UserDefaults() : QSettings(QStringLiteral("Tandrel"), QStringLiteral("Tandrel")) {}
};

}  // namespace tandrel
