/*
 * Opens the pickers over one window, each at most once at a time, and keeps the flags they are
 * shown through. An open request does nothing while that picker's pointer is set, except that the
 * setup wizard is replaced when another kind is asked for. The wizard's kind is announced on
 * opening and again when its flag turns false.
 */
#include "pickers/PickerPresenter.h"

#include "pickers/AddPopovers.h"
#include "pickers/PresetSheets.h"
#include "pickers/VST3PickerSheet.h"

namespace tandrel::pickers {

PickerPresenter::PickerPresenter(RouterViewModel& vm, QWidget* window, QObject* parent)
    : QObject(parent), vm_(vm), window_(window) {
  connect(&showPresetSetup_, &PresentationFlag::changed, this, [this](bool presented) {
    if (presented || !presetSetupKind_) return;
    // The kind is emptied before the signal, so listeners that read it find no wizard open.
    presetSetupKind_.reset();
    emit presetSetupKindChanged();
  });
}

PickerPresenter::~PickerPresenter() {
  // The dialogs hold references to the flags: close them first.
  for (QWidget* open : std::initializer_list<QWidget*>{addSource_, addOutput_, browser_, savePreset_, presetSetup_}) {
    delete open;
  }
}

void PickerPresenter::openAddSource(QWidget* anchor) {
  if (addSource_) return;
  addSource_ = new AddSourcePopover(vm_, showAddSource_, window_);
  addSource_->popup(anchor);
}

void PickerPresenter::openAddOutput(QWidget* anchor) {
  if (addOutput_) return;
  addOutput_ = new AddOutputPopover(vm_, showAddOutput_, window_);
  addOutput_->popup(anchor);
}

void PickerPresenter::openPluginBrowser() {
  if (browser_) return;
  browser_ = new VST3PickerSheet(vm_, showVST3Picker_, window_);
  browser_->present();
}

void PickerPresenter::openSavePreset() {
  if (savePreset_) return;
  savePreset_ = new SavePresetSheet(vm_, showSavePreset_, window_);
  savePreset_->present();
}

void PickerPresenter::openPresetSetup(PresetGuideKind kind) {
  if (presetSetup_) {
    if (presetSetup_->kind() == kind) return;
    // A new kind replaces the open wizard, which starts afresh.
    PresetSetupSheet* old = presetSetup_;
    presetSetup_ = nullptr;
    // Deleting the old wizard, not dismissing it, leaves the flag alone, so the kind is not
    // announced as empty between the two.
    delete old;
  }
  presetSetupKind_ = kind;
  emit presetSetupKindChanged();
  presetSetup_ = new PresetSetupSheet(vm_, kind, showPresetSetup_, window_);
  presetSetup_->present();
}

void PickerPresenter::openPresetSetup(const QString& kindRawValue) {
  // A raw value that names no kind opens nothing.
  if (const auto kind = PresetGuideKind::fromRawValue(kindRawValue.toStdString())) openPresetSetup(*kind);
}

}  // namespace tandrel::pickers
