// The checklist card shown above the canvas for a device built by a
// meeting-application preset, and the slot that shows it for the selected
// device while the device carries a preset kind.
#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "model/DeviceRecords.h"
#include "model/Presets.h"

class QLabel;
class QPushButton;
class QAbstractButton;
class QVBoxLayout;

namespace tandrel {
class RouterViewModel;
}

namespace tandrel::pickers {

class PresetQuickGuideBanner : public QWidget {
  Q_OBJECT
 public:
  explicit PresetQuickGuideBanner(QWidget* parent = nullptr);
  // The texts follow the device and kind given on each change.
  void setDevice(const VirtualDeviceModel& device, PresetGuideKind kind);

  QLabel* titleLabel() const { return title_; }
  QPushButton* howToButton() const { return howTo_; }
  QAbstractButton* dismissButton() const { return dismiss_; }
  // Number and text of each step row.
  std::vector<std::pair<QString, QString>> stepTexts() const;

 signals:
  void openHowTo();
  void dismissRequested();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* title_;
  QPushButton* howTo_;
  QAbstractButton* dismiss_;
  std::vector<std::pair<QLabel*, QLabel*>> steps_;
};

// Shows the checklist for the view model's selected device while its preset
// kind names a known kind; the card's close button clears the kind.
class PresetChecklistSlot : public QWidget {
  Q_OBJECT
 public:
  explicit PresetChecklistSlot(RouterViewModel& vm, QWidget* parent = nullptr);
  PresetQuickGuideBanner* banner() const { return banner_; }

 signals:
  // "How to..." was clicked: the presenter opens its help guide.
  void openHowTo();

 private:
  void follow();

  RouterViewModel& vm_;
  PresetQuickGuideBanner* banner_;
  std::optional<std::string> deviceId_;
};

}  // namespace tandrel::pickers
