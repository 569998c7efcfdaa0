// The start of the shell's test programs: user defaults in a temporary folder
// of their own (never the user's), no network proxy, and a Qt application
// object of the given type for the event loop.
#pragma once

#include <gtest/gtest.h>

#include <QNetworkProxy>
#include <QSettings>
#include <QTemporaryDir>
#include <functional>

#include "shell/UserDefaults.h"

namespace tandrel::testing {

// `prepare` runs once the application object exists.
template <class Application>
int runShellTests(int argc, char** argv, const std::function<void()>& prepare = {}) {
  QTemporaryDir defaultsFolder;
  if (!defaultsFolder.isValid()) return 2;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, defaultsFolder.path());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, defaultsFolder.path());
  Application app(argc, argv);
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  if (prepare) prepare();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Empties the user defaults between tests.
inline void clearUserDefaults() {
  UserDefaults defaults;
  defaults.clear();
  defaults.sync();
}

}  // namespace tandrel::testing
