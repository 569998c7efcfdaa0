// The canvas page beside the device sidebar: the title bar, the update and
// driver banners, and for the selected device its header row (name editor,
// layout switch, pending-wire hint), the Advanced toolbar, the preset
// checklist, the scrollable canvas with the wires over the cards, and the
// mixer drawer; an empty state when no device is selected.
//
// The page keeps only presentation state (sheet and popover flags, the name
// editor, the wire being dragged, the hovered wire, the collected geometry);
// everything else is the view model's, changed through its actions.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "canvas/CanvasChrome.h"
#include "canvas/CanvasContent.h"
#include "canvas/DeviceNameEditing.h"
#include "canvas/JackWiring.h"
#include "model/Presets.h"

class QAbstractButton;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tandrel {
class LayoutGeometryCollector;
class RouterViewModel;
class StudioViewModel;
}  // namespace tandrel

namespace tandrel::canvas {

class WireOverlay;

// What the update banner shows: the application's update checker, as the
// canvas sees it.
class CanvasUpdateSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  struct Update {
    std::string latestVersion;
    std::optional<std::string> releaseNotes;
  };
  virtual std::optional<Update> availableUpdate() const = 0;
  virtual bool isBannerDismissed() const = 0;
  virtual std::string currentVersion() const = 0;
  virtual void openDownloadPage() = 0;
  virtual void skipAvailableUpdate() = 0;
  virtual void dismissBanner() = 0;

 signals:
  void changed();
};

// The sheets, popovers and panels of other parts of the application that
// the page presents. Each is optional; without one its flag is kept but
// nothing is shown.
struct CanvasPresenters {
  std::function<QDialog*(QWidget* parent)> vst3Picker;
  std::function<QDialog*(QWidget* parent, std::function<void(PresetGuideKind)> onOpenPreset)> howToGuide;
  std::function<QDialog*(QWidget* parent)> savePreset;
  std::function<QDialog*(QWidget* parent)> settings;
  std::function<QDialog*(QWidget* parent, PresetGuideKind kind)> presetSetup;
  // Popover contents; `close` sets the popover's flag back to false.
  std::function<QWidget*(std::function<void()> close)> addSourceContent;
  std::function<QWidget*(std::function<void()> close)> addOutputContent;
  // The checklist card of a preset-built device; the page makes it afresh
  // whenever the device's name or its having plug-in nodes changes.
  std::function<QWidget*(const VirtualDeviceModel& device, PresetGuideKind kind, std::function<void()> onOpenHowTo,
                         std::function<void()> onDismiss)>
      checklistBanner;
  // The mixer drawer for the selected mixer of the shown device; none: the
  // studio widgets' drawer.
  std::function<QWidget*(const VirtualDeviceModel& device, const MixerNodeModel& mixer)> mixerDrawer;
};

// The node cards of the studio widgets.
class StudioCardFactory : public CanvasCardFactory {
 public:
  StudioCardFactory(StudioViewModel& vm, RouterViewModel& router) : vm_(vm), router_(router) {}
  QWidget* create(CardKind kind, const std::string& nodeId, const Context& context, QWidget* parent) override;
  void update(QWidget* card, CardKind kind, const std::string& nodeId, const Context& context) override;

 private:
  std::optional<QImage> thumbnail(const std::string& nodeId) const;

  StudioViewModel& vm_;
  RouterViewModel& router_;
};

class TandrelCanvasView : public QWidget {
  Q_OBJECT
 public:
  // `cards` null: the studio widgets' cards over `vm`.
  TandrelCanvasView(RouterViewModel& vm, CanvasPresenters presenters = {}, CanvasUpdateSource* updates = nullptr,
                    CanvasCardFactory* cards = nullptr, QWidget* parent = nullptr);
  ~TandrelCanvasView() override;

  // Animated changes (the mixer drawer sliding in and out). On by default;
  // tests switch them off.
  static void setAnimationsEnabled(bool enabled);
  static bool animationsEnabled();

  // ---- Presentation state -------------------------------------------------------
  bool showAddSource() const { return showAddSource_; }
  bool showAddVST3() const { return showAddVST3_; }
  bool showAddOutput() const { return showAddOutput_; }
  bool showLatencyPopover() const { return showLatencyPopover_; }
  bool showHowTo() const { return showHowTo_; }
  bool showSavePreset() const { return showSavePreset_; }
  bool showSettingsSheet() const { return showSettingsSheet_; }
  std::optional<PresetGuideKind> activePresetSetup() const { return activePresetSetup_; }
  void setShowAddSource(bool show);
  void setShowAddVST3(bool show);
  void setShowAddOutput(bool show);
  void setShowLatencyPopover(bool show);
  void setShowHowTo(bool show);
  void setShowSavePreset(bool show);
  void setShowSettingsSheet(bool show);
  void setActivePresetSetup(std::optional<PresetGuideKind> kind);

  const std::optional<std::string>& hoveredWireId() const { return hoveredWireId_; }
  bool isEditingTitle() const { return naming_.isEditing(); }

  // ---- The two application-wide requests ------------------------------------------
  void openSettingsSheet() { setShowSettingsSheet(true); }
  // A preset's raw value ("teams" or "zoom"); anything else is ignored.
  void openPresetSetup(const QString& rawValue);

  // ---- Wiring handlers (what the jacks report) ---------------------------------------
  void handleJackTap(const JackEndpoint& endpoint);
  void handleJackDragChanged(const JackEndpoint& endpoint, QPointF location);
  void handleJackDragEnded(const JackEndpoint& endpoint, QPointF location);

  // ---- Parts, for tests and the shell -------------------------------------------------
  TitleBar* titleBar() const { return titleBar_; }
  UpdateBanner* updateBanner() const { return updateBanner_; }
  DriverBanner* driverBanner() const { return driverBanner_; }
  CanvasContent* content() const { return content_; }
  WireOverlay* overlay() const { return overlay_; }
  LayoutGeometryCollector* geometry() const { return geometry_; }
  QScrollArea* scrollArea() const { return scroll_; }
  QWidget* deviceArea() const { return deviceArea_; }
  QWidget* emptyState() const { return emptyState_; }
  QWidget* pendingHint() const { return pendingHint_; }
  QWidget* advancedToolbar() const { return toolbar_; }
  QAbstractButton* nameButton() const;
  QLineEdit* nameEditor() const { return nameEdit_; }
  QPushButton* nameSaveButton() const { return nameSave_; }
  PillButton* basicPill() const { return basicPill_; }
  PillButton* advancedPill() const { return advancedPill_; }
  QWidget* mixerDrawer() const { return drawer_; }
  AnchoredPopover* latencyPopover() const { return latencyPopover_; }
  // Lays everything out and settles the collected geometry now.
  void settle();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildHeader(QVBoxLayout* into);
  void buildToolbar(QVBoxLayout* into);
  void syncAll();
  void syncDevice();
  void syncBanners();
  void syncHeader();
  void syncLatency();
  void syncOverlay();
  void syncDrawer();
  void syncChecklist();
  // Shows the Basic or the Advanced layout, cross-fading from the old one.
  void switchLayout(bool advanced);
  void beginNameEditing();
  void commitNameEditing();
  void onSelectedDeviceChanged();
  void presentDialog(QDialog* dialog, std::function<void()> onFinished);
  void showPopover(bool& flag, QPointer<AnchoredPopover>& popover, QWidget* anchor,
                   const std::function<QWidget*(std::function<void()>)>& content, std::function<void(bool)> setter);

  RouterViewModel& vm_;
  CanvasPresenters presenters_;
  QPointer<CanvasUpdateSource> updates_;
  std::unique_ptr<StudioViewModel> studio_;
  std::unique_ptr<CanvasCardFactory> ownCards_;
  CanvasCardFactory* cards_;
  RouterWiringHost wiringHost_;
  JackWiring wiring_;
  DeviceNameEditing naming_;
  std::optional<std::string> lastSelectedDeviceId_;

  bool showAddSource_ = false;
  bool showAddVST3_ = false;
  bool showAddOutput_ = false;
  bool showLatencyPopover_ = false;
  bool showHowTo_ = false;
  bool showSavePreset_ = false;
  bool showSettingsSheet_ = false;
  std::optional<PresetGuideKind> activePresetSetup_;
  std::optional<std::string> hoveredWireId_;

  TitleBar* titleBar_ = nullptr;
  UpdateBanner* updateBanner_ = nullptr;
  DriverBanner* driverBanner_ = nullptr;
  QWidget* deviceArea_ = nullptr;
  QWidget* emptyState_ = nullptr;
  QWidget* header_ = nullptr;
  QWidget* nameButton_ = nullptr;
  QLineEdit* nameEdit_ = nullptr;
  QPushButton* nameSave_ = nullptr;
  PillButton* basicPill_ = nullptr;
  PillButton* advancedPill_ = nullptr;
  QWidget* pendingHint_ = nullptr;
  QWidget* toolbar_ = nullptr;
  PillButton* toolbarAddSource_ = nullptr;
  PillButton* toolbarAddOutput_ = nullptr;
  QVBoxLayout* checklistSlot_ = nullptr;
  QWidget* checklist_ = nullptr;
  std::string checklistKey_;
  QScrollArea* scroll_ = nullptr;
  CanvasContent* content_ = nullptr;
  WireOverlay* overlay_ = nullptr;
  LayoutGeometryCollector* geometry_ = nullptr;
  QVBoxLayout* drawerSlot_ = nullptr;
  QWidget* drawer_ = nullptr;
  std::string drawerKey_;
  QPointer<AnchoredPopover> latencyPopover_;
  QPointer<AnchoredPopover> addSourcePopover_;
  QPointer<AnchoredPopover> addOutputPopover_;
  QWidget* addSourceAnchor_ = nullptr;
  QWidget* addOutputAnchor_ = nullptr;
  QPointer<QDialog> sheetVST3_, sheetHowTo_, sheetSavePreset_, sheetSettings_, sheetPresetSetup_;
};

}  // namespace tandrel::canvas
