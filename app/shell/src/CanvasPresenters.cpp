#include "shell/CanvasPresenters.h"

#include "pickers/AddPopovers.h"
#include "pickers/PickerKit.h"
#include "pickers/PresetQuickGuideBanner.h"
#include "pickers/PresetSheets.h"
#include "pickers/VST3PickerSheet.h"
#include "shell/HowToGuideView.h"
#include "shell/SettingsView.h"

namespace tandrel {

namespace {

using pickers::PresentationFlag;

// A flag that reads true while the view lives; the view owns it.
PresentationFlag* presentedFlag() {
  auto* flag = new PresentationFlag;
  flag->set(true);
  return flag;
}

template <class Sheet, class... Args>
QDialog* sheet(QWidget* parent, Args&&... args) {
  PresentationFlag* flag = presentedFlag();
  auto* dialog = new Sheet(std::forward<Args>(args)..., *flag, parent);
  flag->setParent(dialog);
  return dialog;
}

// A picker popover as the content of the canvas's own popover: a child
// widget there, whose own closing closes the canvas's popover.
template <class Popover>
QWidget* popoverContent(RouterViewModel& vm, std::function<void()> close) {
  PresentationFlag* flag = presentedFlag();
  auto* panel = new Popover(vm, *flag);
  flag->setParent(panel);
  panel->setWindowFlags(Qt::Widget);
  QObject::connect(flag, &PresentationFlag::changed, panel, [close = std::move(close)](bool presented) {
    if (!presented && close) close();
  });
  return panel;
}

}  // namespace

canvas::CanvasPresenters applicationPresenters(RouterViewModel& vm, UpdateChecker& updater) {
  canvas::CanvasPresenters presenters;
  presenters.vst3Picker = [&vm](QWidget* parent) { return sheet<pickers::VST3PickerSheet>(parent, vm); };
  presenters.savePreset = [&vm](QWidget* parent) { return sheet<pickers::SavePresetSheet>(parent, vm); };
  presenters.presetSetup = [&vm](QWidget* parent, PresetGuideKind kind) {
    return sheet<pickers::PresetSetupSheet>(parent, vm, kind);
  };
  presenters.settings = [&vm, &updater](QWidget* parent) -> QDialog* {
    return new SettingsView(vm, updater, parent);
  };
  presenters.howToGuide = [](QWidget* parent, std::function<void(PresetGuideKind)> onOpenPreset) -> QDialog* {
    return new HowToGuideView(std::move(onOpenPreset), parent);
  };
  presenters.addSourceContent = [&vm](std::function<void()> close) {
    return popoverContent<pickers::AddSourcePopover>(vm, std::move(close));
  };
  presenters.addOutputContent = [&vm](std::function<void()> close) {
    return popoverContent<pickers::AddOutputPopover>(vm, std::move(close));
  };
  presenters.checklistBanner = [](const VirtualDeviceModel& device, PresetGuideKind kind,
                                  std::function<void()> onOpenHowTo, std::function<void()> onDismiss) -> QWidget* {
    auto* banner = new pickers::PresetQuickGuideBanner;
    banner->setDevice(device, kind);
    QObject::connect(banner, &pickers::PresetQuickGuideBanner::openHowTo, banner, std::move(onOpenHowTo));
    QObject::connect(banner, &pickers::PresetQuickGuideBanner::dismissRequested, banner, std::move(onDismiss));
    return banner;
  };
  return presenters;
}

}  // namespace tandrel
