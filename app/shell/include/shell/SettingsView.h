// The settings sheet: four cards over the view model and the update
// checker (the virtual driver, the close behaviour, the engine settings with
// the plug-in index, and updates with the agreement reader). It keeps no
// settings of its own: every control shows their state and calls them.
// "Done" and Escape close it; the presenter opens it with open() and clears
// its flag on finished().
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <functional>

class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace tandrel {

class BusySpinner;
class DotView;
class RouterViewModel;
class UpdateChecker;

// An on/off switch.
class SwitchToggle : public QAbstractButton {
  Q_OBJECT
 public:
  explicit SwitchToggle(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {32, 18}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

class SettingsView : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kBufferOptions[] = {32, 64, 128, 256, 512};
  static constexpr double kSampleRateOptions[] = {44100, 48000, 88200, 96000};

  SettingsView(RouterViewModel& vm, UpdateChecker& updater, QWidget* parent = nullptr);

  // How the agreement reader is asked for after the sheet closed itself
  // (default: the application-wide request, 0.1 s later).
  void setRequestAgreement(std::function<void()> request) { requestAgreement_ = std::move(request); }

  static QString driverStatusText(bool loaded, const QString& version);
  static QString sampleRateText(double rate);

  // Parts, for tests.
  DotView* driverDot() const { return dot_; }
  QLabel* driverStatusLabel() const { return status_; }
  QLabel* driverErrorLabel() const { return error_; }
  QLabel* driverNoticeLabel() const { return notice_; }
  QPushButton* installButton() const { return install_; }
  QPushButton* uninstallButton() const { return uninstall_; }
  BusySpinner* installProgress() const { return installBusy_; }
  BusySpinner* uninstallProgress() const { return uninstallBusy_; }
  SwitchToggle* keepInMenuBarSwitch() const { return keep_; }
  QComboBox* bufferPicker() const { return buffer_; }
  QComboBox* ratePicker() const { return rate_; }
  QLabel* pluginCountLabel() const { return pluginCount_; }
  // Null when no audio-system note was set.
  QLabel* audioSystemLabel() const { return audioSystem_; }
  QPushButton* rescanButton() const { return rescan_; }
  BusySpinner* rescanProgress() const { return rescanBusy_; }
  QPushButton* updateButton() const { return update_; }
  QPushButton* agreementButton() const { return agreement_; }
  QLabel* updateStatusLabel() const { return updateStatus_; }
  QPushButton* doneButton() const { return done_; }
  // The uninstall confirmation while it is on screen.
  QMessageBox* uninstallAlert() const { return alert_; }

 private:
  QWidget* sectionCard(const QString& title, const QString& symbol, QWidget* content);
  QWidget* driverSection();
  QWidget* menuBarSection();
  QWidget* audioAndPluginsSection();
  QWidget* updatesAndLegalSection();
  void confirmUninstall();
  void openAgreement();
  void syncDriver();
  void syncAudio();
  void syncUpdates();

  RouterViewModel& vm_;
  UpdateChecker& updater_;
  std::function<void()> requestAgreement_;

  DotView* dot_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* error_ = nullptr;
  QLabel* notice_ = nullptr;
  QPushButton* install_ = nullptr;
  QPushButton* uninstall_ = nullptr;
  QLabel* installText_ = nullptr;
  BusySpinner* installBusy_ = nullptr;
  BusySpinner* uninstallBusy_ = nullptr;
  SwitchToggle* keep_ = nullptr;
  QComboBox* buffer_ = nullptr;
  QComboBox* rate_ = nullptr;
  QLabel* pluginCount_ = nullptr;
  QLabel* audioSystem_ = nullptr;
  QPushButton* rescan_ = nullptr;
  BusySpinner* rescanBusy_ = nullptr;
  QPushButton* update_ = nullptr;
  QPushButton* agreement_ = nullptr;
  QLabel* updateStatus_ = nullptr;
  QPushButton* done_ = nullptr;
  QPointer<QMessageBox> alert_;
};

}  // namespace tandrel
