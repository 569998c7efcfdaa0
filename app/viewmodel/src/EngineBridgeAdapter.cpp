/*
 * Turns the engine bridge's driver calls, which report failure through a string, into calls with
 * an optional error, and builds an environment around the shared bridge.
 */
#include "viewmodel/EngineBridgeAdapter.h"

namespace tandrel {

namespace {
// The engine leaves the error text empty when it has none to give.
bool withErrorText(bool ok, const std::string& text, std::optional<std::string>& error) {
  // Written only on a failure that has text; otherwise `error` keeps whatever the caller passed
  // in.
  if (!ok && !text.empty()) error = text;
  return ok;
}
}  // namespace

bool EngineBridgeAdapter::installBundledDriver(std::optional<std::string>& error) {
  std::string text;
  const bool ok = bridge_.installBundledDriver(&text);
  return withErrorText(ok, text, error);
}

bool EngineBridgeAdapter::uninstallDriver(std::optional<std::string>& error) {
  std::string text;
  const bool ok = bridge_.uninstallDriver(&text);
  return withErrorText(ok, text, error);
}

RouterViewModelEnvironment applicationEnvironment() {
  RouterViewModelEnvironment env;
  env.bridge = std::make_shared<EngineBridgeAdapter>(QEVAudioEngineBridge::shared());
  return env;
}

}  // namespace tandrel
