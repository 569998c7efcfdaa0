// The two popovers through which the user adds nodes to the device shown on
// the canvas: sources (pass-through audio, hardware inputs, running
// applications) and outputs (the virtual output's channels, physical
// outputs). Each tap calls one operation of the view model and closes the
// popover; the refresh button starts a discovery pass and keeps it open.
#pragma once

#include <QImage>
#include <vector>

#include "model/EngineReports.h"
#include "pickers/PickerKit.h"

class QLineEdit;
class QVBoxLayout;

namespace tandrel {
class RouterViewModel;
}

namespace tandrel::pickers {

// The input devices (at least one input channel) whose name contains the
// query, in the view model's order.
std::vector<AudioDeviceDTO> filteredHardware(const std::vector<AudioDeviceDTO>& devices, const QString& query);
// The applications whose name or else bundle id contains the query.
std::vector<RunningAppDTO> filteredApps(const std::vector<RunningAppDTO>& apps, const QString& query);
// The devices with at least one output channel, in the view model's order.
std::vector<AudioDeviceDTO> physicalOutputDevices(const std::vector<AudioDeviceDTO>& devices);

class AddSourcePopover : public PopoverPanel {
  Q_OBJECT
 public:
  AddSourcePopover(RouterViewModel& vm, PresentationFlag& isPresented, QWidget* parent = nullptr,
                   Frame frame = Frame::popup);

  QLineEdit* searchField() const { return search_; }
  QAbstractButton* refreshButton() const { return refresh_; }
  QAbstractButton* passThruButton() const { return passThru_; }
  const std::vector<QAbstractButton*>& hardwareButtons() const { return hardwareRows_; }
  const std::vector<QAbstractButton*>& appButtons() const { return appRows_; }
  QLabel* hardwareTitle() const { return hardwareTitle_; }
  QLabel* appsTitle() const { return appsTitle_; }

 private:
  void rebuild();
  QWidget* appIcon(const RunningAppDTO& app);

  RouterViewModel& vm_;
  QLineEdit* search_;
  QAbstractButton* refresh_;
  QAbstractButton* passThru_;
  QLabel* hardwareTitle_;
  QLabel* appsTitle_;
  QVBoxLayout* list_;
  std::vector<QAbstractButton*> hardwareRows_;
  std::vector<QAbstractButton*> appRows_;
  std::vector<QWidget*> built_;
};

class AddOutputPopover : public PopoverPanel {
  Q_OBJECT
 public:
  AddOutputPopover(RouterViewModel& vm, PresentationFlag& isPresented, QWidget* parent = nullptr,
                   Frame frame = Frame::popup);

  QAbstractButton* refreshButton() const { return refresh_; }
  // Shown while the selected device's virtual output is on.
  QAbstractButton* stereoButton() const { return stereo_; }
  QAbstractButton* monoButton() const { return mono_; }
  // Shown otherwise.
  QAbstractButton* enableButton() const { return enable_; }
  QLabel* stereoStatus() const { return stereoStatus_; }
  QLabel* emptyPhysicalText() const { return emptyPhysical_; }
  const std::vector<QAbstractButton*>& physicalButtons() const { return physicalRows_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  // Gives the list the height of its content, up to its greatest height.
  void fitList();

  RouterViewModel& vm_;
  PopoverList* list_ = nullptr;
  QAbstractButton* refresh_;
  QAbstractButton* stereo_;
  QAbstractButton* mono_;
  QAbstractButton* enable_;
  QLabel* stereoStatus_;
  QLabel* emptyPhysical_;
  QVBoxLayout* physical_;
  std::vector<QAbstractButton*> physicalRows_;
};

}  // namespace tandrel::pickers
