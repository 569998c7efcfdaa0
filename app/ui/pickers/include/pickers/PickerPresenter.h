// Presents the pickers and preset dialogs on their own, outside the routing
// canvas (which presents them through CanvasPickers): one flag per popover
// and sheet (the presenter's state the dialogs clear when they close), the
// kind the preset wizard is open for, and the operations that open each.
#pragma once

#include <QObject>
#include <QPointer>
#include <optional>

#include "model/Presets.h"
#include "pickers/AddPopovers.h"
#include "pickers/PickerKit.h"
#include "pickers/PresetSheets.h"
#include "pickers/VST3PickerSheet.h"

namespace tandrel {
class RouterViewModel;
}

namespace tandrel::pickers {

class PickerPresenter : public QObject {
  Q_OBJECT
 public:
  // `window` is the widget the sheets are window-modal over.
  PickerPresenter(RouterViewModel& vm, QWidget* window, QObject* parent = nullptr);
  ~PickerPresenter() override;

  // Popovers below the control that opens them. Opening one that is open
  // does nothing.
  void openAddSource(QWidget* anchor);
  void openAddOutput(QWidget* anchor);
  // Sheets.
  void openPluginBrowser();
  void openSavePreset();
  // Opens the wizard for a kind (replacing a wizard open for another kind).
  void openPresetSetup(PresetGuideKind kind);
  // A kind's raw value ("teams", "zoom"); a text that names no kind is
  // ignored.
  void openPresetSetup(const QString& kindRawValue);

  PresentationFlag& showAddSource() { return showAddSource_; }
  PresentationFlag& showAddOutput() { return showAddOutput_; }
  PresentationFlag& showVST3Picker() { return showVST3Picker_; }
  PresentationFlag& showSavePreset() { return showSavePreset_; }
  // The kind the wizard is open for; none while it is closed.
  std::optional<PresetGuideKind> presetSetupKind() const { return presetSetupKind_; }

  AddSourcePopover* addSourcePopover() const { return addSource_; }
  AddOutputPopover* addOutputPopover() const { return addOutput_; }
  VST3PickerSheet* pluginBrowser() const { return browser_; }
  SavePresetSheet* savePresetSheet() const { return savePreset_; }
  PresetSetupSheet* presetSetupSheet() const { return presetSetup_; }

 signals:
  void presetSetupKindChanged();

 private:
  RouterViewModel& vm_;
  QPointer<QWidget> window_;
  PresentationFlag showAddSource_;
  PresentationFlag showAddOutput_;
  PresentationFlag showVST3Picker_;
  PresentationFlag showSavePreset_;
  // Reads true while a kind is held; its turning false clears the kind.
  PresentationFlag showPresetSetup_;
  std::optional<PresetGuideKind> presetSetupKind_;
  QPointer<AddSourcePopover> addSource_;
  QPointer<AddOutputPopover> addOutput_;
  QPointer<VST3PickerSheet> browser_;
  QPointer<SavePresetSheet> savePreset_;
  QPointer<PresetSetupSheet> presetSetup_;
};

}  // namespace tandrel::pickers
