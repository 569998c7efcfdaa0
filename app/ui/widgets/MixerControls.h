// The mixer drawer's two controls: a vertical fader for a fader position
// 0...1 and a horizontal pan slider for -1 (left) ... 1 (right). Both draw the
// value their owner sets and report every position the user produces through
// changed(); neither moves by itself.
#pragma once

#include <QColor>
#include <QWidget>

#include "widgets/StudioTheme.h"

namespace tandrel {

class MixerVerticalFader : public QWidget {
  Q_OBJECT
 public:
  static constexpr double width = 28;
  static constexpr double thumbHeight = 14;
  // Position of the double-click reset and of the long scale tick: unity
  // gain under the fader law.
  static constexpr float unityPosition = 0.8f;

  explicit MixerVerticalFader(double height = 112, QWidget* parent = nullptr);

  void setValue(float value);
  float value() const { return value_; }
  void setMuted(bool muted);
  bool isMuted() const { return muted_; }
  void setAccent(const QColor& accent);
  double controlHeight() const { return height_; }

  // Geometry of a fader `height` tall.
  static double travel(double height);
  static float clampedValue(float value);
  static double thumbOffset(float value, double height);
  // The position a pointer at `y` (0 at the top) gives.
  static float valueAt(double y, double height);
  // Centre y of scale tick i (0 at the top ... 4 at the bottom). Tick 1, the
  // long one, stands at unity.
  static double tickY(int index, double height);

 signals:
  void changed(float value);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  double height_;
  float value_ = 0;
  bool muted_ = false;
  QColor accent_ = StudioTheme::mixerAccent;
};

class MixerPanSlider : public QWidget {
  Q_OBJECT
 public:
  static constexpr double areaHeight = 14;

  explicit MixerPanSlider(QWidget* parent = nullptr);

  void setPan(float pan);
  float pan() const { return pan_; }
  void setAccent(const QColor& accent);

  static float clampedPan(float pan);
  // The pan a pointer at `x` gives on an area `width` wide (snaps to the
  // centre within 6 % of the half-width).
  static float panAt(double x, double width);
  // Left edge of the thumb for a pan on an area `width` wide.
  static double thumbX(float pan, double width);
  // "C", or "L"/"R" and the percentage, from the unclamped pan.
  static QString label(float pan);
  QColor labelColour() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void changed(float pan);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  float pan_ = 0;
  QColor accent_ = StudioTheme::mixerAccent;
  bool pressed_ = false;
};

}  // namespace tandrel
