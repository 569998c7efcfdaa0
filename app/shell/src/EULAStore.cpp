/*
 * Remembers which version of the agreement was accepted; a stored version other than the current
 * one counts as not accepted.
 */
#include "shell/EULAStore.h"

#include "shell/UserDefaults.h"

namespace tandrel {

QString EULAStore::currentVersion() { return QStringLiteral("1.0"); }

QString EULAStore::defaultsKey() { return QStringLiteral("tandrel_accepted_eula_version"); }

bool EULAStore::isAccepted() {
  const QVariant stored = UserDefaults().value(defaultsKey());
  return stored.typeId() == QMetaType::QString && stored.toString() == currentVersion();
}

void EULAStore::accept() {
  UserDefaults defaults;
  defaults.setValue(defaultsKey(), currentVersion());
  // Writes the value out now; setValue() alone may leave it in memory.
  defaults.sync();
}

}  // namespace tandrel
