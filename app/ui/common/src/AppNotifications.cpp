/*
 * Creates the hub on first use and never deletes it.
 */
#include "common/AppNotifications.h"

namespace tandrel {

AppNotifications& AppNotifications::instance() {
  static AppNotifications* hub = new AppNotifications();
  return *hub;
}

}  // namespace tandrel
