// The application's one update checker: the build's settings, message-box
// alerts and the desktop's URL opener. Created on first use, kept for the
// life of the process.
#include <QDesktopServices>

#include "shell/MessageBoxUpdateAlerts.h"
#include "shell/UpdateChecker.h"

namespace tandrel {

UpdateChecker& UpdateChecker::shared() {
  static auto* alerts = new MessageBoxUpdateAlerts;
  static auto* checker = new UpdateChecker(UpdateCheckerSettings::fromBuild(), alerts,
                                           [](const QUrl& url) { QDesktopServices::openUrl(url); });
  return *checker;
}

}  // namespace tandrel
