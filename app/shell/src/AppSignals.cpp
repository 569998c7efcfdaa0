/*
 * Creates the shared signal hub on first use and never deletes it.
 */
#include "shell/AppSignals.h"

namespace tandrel {

AppSignals& AppSignals::instance() {
  static auto* hub = new AppSignals;
  return *hub;
}

}  // namespace tandrel
