/*
 * Fills the canvas's presenters with factories for the settings and guide dialogs, then lets the
 * pickers install theirs.
 */
#include "shell/CanvasPresenters.h"

#include "pickers/CanvasPickers.h"
#include "shell/HowToGuideView.h"
#include "shell/SettingsView.h"

namespace tandrel {

canvas::CanvasPresenters applicationPresenters(RouterViewModel& vm, UpdateChecker& updater) {
  canvas::CanvasPresenters presenters;
  // Holds references, so vm and updater must outlive the returned presenters.
  presenters.settings = [&vm, &updater](QWidget* parent) -> QDialog* {
    return new SettingsView(vm, updater, parent);
  };
  presenters.howToGuide = [](QWidget* parent, std::function<void(PresetGuideKind)> onOpenPreset) -> QDialog* {
    return new HowToGuideView(std::move(onOpenPreset), parent);
  };
  pickers::installPickers(presenters, vm);
  return presenters;
}

}  // namespace tandrel
