// The controls around the canvas: painted pill buttons, the in-window
// popover panel, the latency pill and its popover, the title bar and the
// update and driver banners.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "canvas/ChromeState.h"
#include "canvas/LatencyText.h"
#include "model/EngineReports.h"
#include "model/Presets.h"

namespace tandrel::canvas {

// A button drawn as a label on a filled and outlined shape: an optional dot,
// an optional symbol before or after the text, the text.
class PillButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Shape { rounded, capsule, circle };
  struct Style {
    Shape shape = Shape::rounded;
    double radius = 6;
    QColor fill = Qt::transparent;
    QColor border = Qt::transparent;
    double borderWidth = 0;
    QColor content = Qt::white;
    double padX = 10;
    double padY = 4.5;
    double spacing = 5;
    std::optional<QColor> dot = std::nullopt;
    double dotSize = 6;
    QString leadingSymbol = {};
    double leadingSymbolPx = 10;
    std::optional<QColor> leadingSymbolColour = std::nullopt;
    QString trailingSymbol = {};
    double trailingSymbolPx = 9;
    double textPx = 11;
    QFont::Weight weight = QFont::Medium;
    bool mono = false;
    // Given less width than its text needs, the button shortens the text
    // with "…" (down to the "…" alone) instead of cutting it.
    bool elides = false;
  };

  explicit PillButton(QString text, Style style, QWidget* parent = nullptr);
  void setStyleSpec(Style style);
  const Style& styleSpec() const { return style_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The text as it is drawn at the button's width.
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QFont font_() const;
  // The size of the button around a text of the given width.
  QSizeF sizeFor(double textWidth) const;
  Style style_;
};

// A panel inside the window, hanging from a control with its arrow on the
// control's bottom edge, no taller than the room down to the window's bottom
// edge; a click anywhere outside it closes it.
class AnchoredPopover : public QFrame {
  Q_OBJECT
 public:
  AnchoredPopover(QWidget* anchor, QWidget* content, const QColor& background);
  ~AnchoredPopover() override;
  void place();
  // Closes the panel and reports it once.
  void dismiss();

 signals:
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QWidget* content() const;
  // The middle of the anchor's bottom edge, in the window.
  QPoint anchorBottom() const;
  // The height from the panel's top down to the window's bottom edge.
  int roomBelowAnchor() const;

  QPointer<QWidget> anchor_;
  QColor background_;
  double arrowX_ = 20;
  bool reported_ = false;
  bool placeQueued_ = false;
};

// The latency pill of the title bar.
class LatencyPill : public QAbstractButton {
  Q_OBJECT
 public:
  explicit LatencyPill(QWidget* parent = nullptr);
  void setFigures(double roundTripMs, std::int64_t bufferSize, double sampleRate);
  QColor colour() const { return colour_; }
  QSize sizeHint() const override;
  // Narrower than its label, the pill ends the label in "…".
  QSize minimumSizeHint() const override;
  // The label as it is drawn at the pill's width.
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor colour_;
};

// The latency popover's content.
class LatencyPopoverView : public QWidget {
  Q_OBJECT
 public:
  explicit LatencyPopoverView(QWidget* parent = nullptr);

  struct State {
    LatencyBreakdownDTO latency;
    std::int64_t bufferSize = 64;
    double sampleRate = 48000;
    std::vector<AudioDeviceDTO> audioDevices;
    bool pingMeasuring = false;
    std::optional<std::string> pingResultText;
  };
  void setState(const State& state);

  QString selectedOutputUid() const;
  QString selectedInputUid() const;

 signals:
  void audioSettingsChosen(std::int64_t bufferSize, double sampleRate);
  void pingRequested(const QString& outputUid, const QString& inputUid);

 private:
  void updateBreakdown();
  void rebuildBreakdown();
  void updatePingButton();

  State state_;
  bool filled_ = false;
  QLabel* headerFigure_;
  QComboBox* buffer_;
  QComboBox* rate_;
  QWidget* breakdown_;
  // The rows the breakdown shows and the value label of each (null for the
  // divider).
  std::vector<BreakdownRow> breakdownRows_;
  std::vector<QLabel*> breakdownValues_;
  QComboBox* out_;
  QComboBox* in_;
  QPushButton* ping_;
  QLabel* pingResult_;
  bool updating_ = false;
};

// The strip across the top of the canvas page.
class TitleBar : public QWidget {
  Q_OBJECT
 public:
  explicit TitleBar(QWidget* parent = nullptr);

  void setPresets(bool hasSelectedDevice, const std::vector<CustomPatchPreset>& presets);
  void setDriver(bool driverLoaded, bool isInstallingDriver);
  LatencyPill* latencyPill() const { return pill_; }
  QToolButton* presetsButton() const { return presets_; }
  QAbstractButton* howToButton() const { return howTo_; }
  QAbstractButton* settingsButton() const { return settings_; }
  QAbstractButton* installDriverButton() const { return install_; }
  QWidget* driverActivePill() const { return active_; }

 signals:
  void presetSetupChosen(PresetGuideKind kind);
  void savePresetChosen();
  void applyPresetChosen(const QString& presetId);
  void deletePresetChosen(const QString& presetId);
  void howToClicked();
  void installDriverClicked();
  void settingsClicked();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QToolButton* presets_;
  std::optional<std::vector<PresetMenuEntry>> presetEntries_;  // what the menu shows
  PillButton* howTo_;
  PillButton* active_;
  PillButton* install_;
  LatencyPill* pill_;
  PillButton* settings_;
};

// The strip that announces a newer version.
class UpdateBanner : public QWidget {
  Q_OBJECT
 public:
  explicit UpdateBanner(QWidget* parent = nullptr);
  void setUpdate(const std::string& currentVersion, const std::string& latestVersion,
                 const std::optional<std::string>& releaseNotes);
  QString titleText() const { return title_->text(); }
  QString detailText() const { return fullDetail_; }

 signals:
  void downloadClicked();
  void skipClicked();
  void dismissClicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void elide();
  QLabel* title_;
  QLabel* detail_;
  QString fullDetail_;
};

// The warning strip shown while the virtual driver is not loaded.
class DriverBanner : public QWidget {
  Q_OBJECT
 public:
  explicit DriverBanner(QWidget* parent = nullptr);
  void setState(bool isInstallingDriver, const std::optional<std::string>& installError);
  QPushButton* installButton() const { return install_; }
  // The parts of the install button's label: the spinner while installing,
  // the download symbol otherwise, then the text.
  QWidget* installSpinner() const { return installSpinner_; }
  QWidget* installSymbol() const { return installSymbol_; }
  QLabel* installText() const { return installText_; }
  QLabel* errorLabel() const { return error_; }

 signals:
  void installClicked();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QPushButton* install_;
  QWidget* installSpinner_;
  QWidget* installSymbol_;
  QLabel* installText_;
  QLabel* error_;
};

// Shared look of the texts and buttons.
QLabel* makeLabel(const QString& text, double px, QFont::Weight weight, const QColor& colour, QWidget* parent,
                  bool mono = false);
void styleProminent(QPushButton* button, const QColor& tint, double px = 11.5);
void styleBordered(QPushButton* button, double px = 11.5);

}  // namespace tandrel::canvas
