// The device sidebar: the fixed-width column left of the canvas that lists
// every virtual device as a card (name with inline rename, enable LED, badge,
// live status line, master volume and meter) with the new-device and delete
// buttons above. Selection is the view model's selectedDeviceId; the column
// follows the view model's change signals and reconciles its cards by device
// id, so a card's rename state survives every update.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/DeviceRecords.h"
#include "model/Telemetry.h"
#include "widgets/StudioControls.h"

class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace tandrel {

class LiveMasterVUMeter;
class MeterTelemetryStore;
class PowerLEDButton;
class RouterViewModel;
class StudioButton;
class StudioText;
class StudioVolumeSlider;
class SymbolView;

// The 26-point identity badge of a card: the first application source's
// icon, else a microphone for a device with a hardware source, else a
// waveform.
class DeviceIconBadge : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { appIcon, microphone, waveform };

  DeviceIconBadge(const VirtualDeviceModel& device, std::optional<QImage> appIcon, QWidget* parent = nullptr);
  void set(const VirtualDeviceModel& device, std::optional<QImage> appIcon);
  Kind kind() const { return kind_; }

  static Kind kindFor(const VirtualDeviceModel& device, bool hasAppIcon);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Kind kind_ = Kind::waveform;
  QImage icon_;
};

// The card's status line: a warning while the enabled device misses a
// source or an output, else the device's subtitle. Follows the telemetry
// store.
class LiveSidebarStatusText : public QWidget {
  Q_OBJECT
 public:
  LiveSidebarStatusText(MeterTelemetryStore* store, const VirtualDeviceModel& device, QWidget* parent = nullptr);
  void setDevice(const VirtualDeviceModel& device);

  struct Status {
    bool warning = false;
    QString text;
  };
  static Status statusFor(const VirtualDeviceModel& device, const DeviceTelemetryDTO* telemetry);
  const Status& status() const { return status_; }

 private:
  void refresh();

  QPointer<MeterTelemetryStore> store_;
  VirtualDeviceModel device_;
  Status status_;
  SymbolView* warningIcon_ = nullptr;
  StudioText* text_ = nullptr;
};

// One device card.
class SidebarDeviceRow : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> onSelect;
    std::function<void(const std::string&)> onRename;
    std::function<void()> onToggleEnabled;
    std::function<void(float)> onVolumeChange;
  };

  SidebarDeviceRow(const VirtualDeviceModel& device, MeterTelemetryStore* meterStore, bool isSelected,
                   std::optional<QImage> appIcon, Actions actions, QWidget* parent = nullptr);
  void update(const VirtualDeviceModel& device, bool isSelected, std::optional<QImage> appIcon);

  const VirtualDeviceModel& device() const { return device_; }
  bool isSelected() const { return isSelected_; }
  bool isEditingName() const { return editing_; }

  // Parts, for tests.
  QWidget* nameArea() const { return name_; }
  QLineEdit* nameField() const { return field_; }
  PowerLEDButton* powerButton() const { return power_; }
  DeviceIconBadge* badge() const { return badge_; }
  LiveSidebarStatusText* statusText() const { return status_; }
  StudioVolumeSlider* volumeSlider() const { return slider_; }
  SymbolView* speakerSymbol() const { return speaker_; }
  StudioText* percentText() const { return percent_; }

  // "n%" for a master volume: min(v, 1) x 100 rounded half away from zero.
  static QString percentText(float volume);
  static QString speakerSymbolFor(float volume);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void tapName();
  void commitName();
  void sync();

  VirtualDeviceModel device_;
  bool isSelected_ = false;
  Actions actions_;
  bool editing_ = false;

  StudioText* name_ = nullptr;
  QLineEdit* field_ = nullptr;
  PowerLEDButton* power_ = nullptr;
  DeviceIconBadge* badge_ = nullptr;
  LiveSidebarStatusText* status_ = nullptr;
  SymbolView* speaker_ = nullptr;
  StudioVolumeSlider* slider_ = nullptr;
  StudioText* percent_ = nullptr;
  LiveMasterVUMeter* meter_ = nullptr;
};

class SidebarView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 262;

  explicit SidebarView(RouterViewModel& vm, QWidget* parent = nullptr);

  // Parts, for tests.
  StudioText* countText() const { return count_; }
  StudioButton* newDeviceButton() const { return new_; }
  StudioButton* deleteButton() const { return delete_; }
  QScrollArea* scrollArea() const { return scroll_; }
  // The cards in display order.
  std::vector<SidebarDeviceRow*> rows() const { return rows_; }
  SidebarDeviceRow* row(const std::string& deviceId) const;

 private:
  void sync();
  std::optional<QImage> appIconFor(const VirtualDeviceModel& device);

  RouterViewModel& vm_;
  StudioText* count_ = nullptr;
  StudioButton* new_ = nullptr;
  StudioButton* delete_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  std::vector<SidebarDeviceRow*> rows_;
};

}  // namespace tandrel
