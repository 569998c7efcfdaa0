// The record of the user's acceptance of the user agreement: the version text
// of the last accepted agreement, kept in the user defaults.
#pragma once

#include <QString>

namespace tandrel {

struct EULAStore {
  EULAStore() = delete;

  // The agreement version the user must accept; raising it asks everyone again.
  static QString currentVersion();
  // The user-defaults key of the accepted version.
  static QString defaultsKey();

  // True exactly when the stored text equals currentVersion() (case-sensitive).
  static bool isAccepted();
  // Stores currentVersion() as the accepted version.
  static void accept();
};

}  // namespace tandrel
