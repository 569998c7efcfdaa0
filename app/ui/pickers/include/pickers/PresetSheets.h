// The preset dialogs: the wizard that builds a processed microphone for a
// meeting application in one step, and the sheet that saves the selected
// device as a user preset.
#pragma once

#include <string>
#include <vector>

#include "model/EngineReports.h"
#include "model/Presets.h"
#include "pickers/PickerKit.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;

namespace tandrel {
class RouterViewModel;
}

namespace tandrel::pickers {

// The chosen devices, plug-in ids and switches are kept as plain members beside the controls, and
// callers can only read them through const getters. The kind is given to the constructor and has
// no setter, so showing another kind takes another sheet.
class PresetSetupSheet : public SheetDialog {
  Q_OBJECT
 public:
  PresetSetupSheet(RouterViewModel& vm, PresetGuideKind kind, PresentationFlag& isPresented, QWidget* parent);

  PresetGuideKind kind() const { return kind_; }
  const QString& selectedMicUID() const { return selectedMicUID_; }
  const QString& selectedMonitorUID() const { return selectedMonitorUID_; }
  bool captureAppAudio() const { return captureAppAudio_; }
  bool usePlugins() const { return usePlugins_; }
  const std::vector<std::string>& selectedPluginIDs() const { return selectedPluginIDs_; }
  // Refers to the sheet's own vector, so the reference must not be kept beyond the sheet's life;
  // selectedPluginObjects() returns a vector by value instead.
  const std::vector<VST3PluginDTO>& candidatePlugins() const { return candidates_; }
  std::vector<VST3PluginDTO> selectedPluginObjects() const;

  QComboBox* micPicker() const { return mic_; }
  QComboBox* monitorPicker() const { return monitor_; }
  QCheckBox* captureToggle() const { return capture_; }
  SegmentedControl* pluginModeControl() const { return pluginMode_; }
  QLineEdit* pluginSearchField() const { return search_; }
  QPushButton* eqDynToggle() const { return eqDyn_; }
  PaintedList* pluginList() const { return list_; }
  QWidget* chainStrip() const { return chain_; }
  QLabel* chainTitle() const { return chainTitle_; }
  // The chips of the chain, in order, and each chip's close button.
  const std::vector<QWidget*>& chainChips() const { return chips_; }
  QAbstractButton* chipCloseButton(int index) const;
  QWidget* pluginSection() const { return pluginSection_; }
  QWidget* directNote() const { return directNote_; }
  QLabel* hintLabel() const { return hint_; }
  QPushButton* createButton() const { return create_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void create();
  void refreshDevices();
  void refreshPlugins();
  void refreshChain();
  void refreshFooter();
  void paintPluginRow(QPainter& p, const QRect& r, int index) const;

  // Held by reference, so the view model must outlive the sheet.
  RouterViewModel& vm_;
  PresetGuideKind kind_;
  // Devices are remembered by UID text and not by position in a picker, so a choice keeps its
  // meaning when the device list changes its order.
  QString selectedMicUID_;
  bool captureAppAudio_ = true;
  QString selectedMonitorUID_;
  bool usePlugins_ = true;
  // Ids instead of records or row numbers, so a choice does not depend on which candidates the
  // list holds at the moment. They are std::string, while the device UIDs above are QString.
  std::vector<std::string> selectedPluginIDs_;
  std::vector<VST3PluginDTO> candidates_;
  // Qt sends a show event each time a widget is shown, so this flag can tell the first showing
  // from later ones.
  bool shownOnce_ = false;

  // The control pointers have no initial value here: the constructor must set each before anything
  // reads it.
  QComboBox* mic_;
  QComboBox* monitor_;
  QCheckBox* capture_;
  SegmentedControl* pluginMode_;
  QLineEdit* search_;
  QPushButton* eqDyn_;
  PaintedList* list_;
  QWidget* chain_;
  QLabel* chainTitle_;
  QHBoxLayout* chipRow_;
  // A second record of widgets that the sheet also shows, so a chip that is deleted must leave
  // this vector too or its pointer dangles.
  std::vector<QWidget*> chips_;
  QWidget* pluginSection_;
  QWidget* directNote_;
  QLabel* hint_;
  QPushButton* create_;
  QPushButton* cancel_;
};

// Keeps no copy of the name: the text lives in the field alone.
class SavePresetSheet : public SheetDialog {
  Q_OBJECT
 public:
  SavePresetSheet(RouterViewModel& vm, PresentationFlag& isPresented, QWidget* parent);

  QLineEdit* nameField() const { return name_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  void showEvent(QShowEvent*) override;

 private:
  RouterViewModel& vm_;
  QLineEdit* name_;
  QPushButton* save_;
  QPushButton* cancel_;
};

}  // namespace tandrel::pickers
