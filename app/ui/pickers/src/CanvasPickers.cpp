/*
 * Fills the canvas's empty presenter slots with factories for the picker sheets, the embedded add
 * popovers and the preset guide banner. Each sheet or popover gets a new flag that it then owns,
 * while the banner has none and reports through callbacks. The picker factories hold the view
 * model by reference, so it must outlive the slots.
 */
#include "pickers/CanvasPickers.h"

#include "pickers/AddPopovers.h"
#include "pickers/PresetQuickGuideBanner.h"
#include "pickers/PresetSheets.h"
#include "pickers/VST3PickerSheet.h"

namespace tandrel::pickers {
namespace {

// The canvas keeps the presentation flag of its own: the dialog's flag lives
// with the dialog and only reports its closing.
template <class Dialog, class... Args>
QDialog* sheet(QWidget* parent, Args&&... args) {
  // The dialog's constructor needs the flag, so the flag is made first and becomes the dialog's
  // child afterwards. The dialog is returned without being shown.
  auto* flag = new PresentationFlag();
  auto* dialog = new Dialog(std::forward<Args>(args)..., *flag, parent);
  flag->setParent(dialog);
  flag->set(true);
  return dialog;
}

template <class Popover>
QWidget* popoverContent(RouterViewModel& vm, std::function<void()> close) {
  auto* flag = new PresentationFlag();
  auto* content = new Popover(vm, *flag, nullptr, PopoverPanel::Frame::embedded);
  flag->setParent(content);
  flag->set(true);
  // An embedded panel does not close itself: when its flag turns false, this passes the request on
  // to the close callback, which may be empty.
  QObject::connect(flag, &PresentationFlag::changed, content, [close = std::move(close)](bool presented) {
    if (!presented && close) close();
  });
  return content;
}

}  // namespace

// A slot that is already filled keeps its presenter, so a caller's own choice wins and a second
// call changes nothing.
void installPickers(canvas::CanvasPresenters& presenters, RouterViewModel& vm) {
  if (!presenters.vst3Picker) {
    presenters.vst3Picker = [&vm](QWidget* parent) { return sheet<VST3PickerSheet>(parent, vm); };
  }
  if (!presenters.savePreset) {
    presenters.savePreset = [&vm](QWidget* parent) { return sheet<SavePresetSheet>(parent, vm); };
  }
  if (!presenters.presetSetup) {
    presenters.presetSetup = [&vm](QWidget* parent, PresetGuideKind kind) {
      return sheet<PresetSetupSheet>(parent, vm, kind);
    };
  }
  if (!presenters.addSourceContent) {
    presenters.addSourceContent = [&vm](std::function<void()> close) {
      return popoverContent<AddSourcePopover>(vm, std::move(close));
    };
  }
  if (!presenters.addOutputContent) {
    presenters.addOutputContent = [&vm](std::function<void()> close) {
      return popoverContent<AddOutputPopover>(vm, std::move(close));
    };
  }
  if (!presenters.checklistBanner) {
    presenters.checklistBanner = [](const VirtualDeviceModel& device, PresetGuideKind kind,
                                    std::function<void()> onOpenHowTo, std::function<void()> onDismiss) -> QWidget* {
      auto* banner = new PresetQuickGuideBanner();
      banner->setDevice(device, kind);
      QObject::connect(banner, &PresetQuickGuideBanner::openHowTo, banner, [f = std::move(onOpenHowTo)] {
        if (f) f();
      });
      QObject::connect(banner, &PresetQuickGuideBanner::dismissRequested, banner, [f = std::move(onDismiss)] {
        if (f) f();
      });
      return banner;
    };
  }
}

}  // namespace tandrel::pickers
