// The help guide sheet: a recipe card (the signal chain as four pills, six
// numbered steps and, when the presenter passes an action, buttons that
// launch the two meeting-application presets), then three cards of tips.
// "Done" and Escape close it; a launch button closes it and then hands its
// preset kind to the action. The presenter opens it with open() and clears
// its flag on finished().
#pragma once

#include <QDialog>
#include <functional>

#include "model/Presets.h"

class QPushButton;

namespace tandrel {

class HowToGuideView : public QDialog {
  Q_OBJECT

 public:
  using OpenPreset = std::function<void(PresetGuideKind)>;

  explicit HowToGuideView(OpenPreset onOpenPreset = {}, QWidget* parent = nullptr);

  QPushButton* doneButton() const { return done_; }
  // Null when the guide was made without an action.
  QPushButton* teamsPresetButton() const { return teams_; }
  QPushButton* zoomPresetButton() const { return zoom_; }

 private:
  void launch(PresetGuideKind kind);

  OpenPreset onOpenPreset_;
  QPushButton* done_ = nullptr;
  QPushButton* teams_ = nullptr;
  QPushButton* zoom_ = nullptr;
};

}  // namespace tandrel
