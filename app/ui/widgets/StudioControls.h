// Small custom-painted building blocks of the cards: a one-line text, a
// plain button drawn from a look (symbol, text, dot, background shape), the
// LED power button and the volume slider.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QStaticText>
#include <QWidget>

#include "widgets/StudioTheme.h"

namespace tandrel {

// One line of text in one font and colour. It never wraps; with eliding on
// it accepts any width and shortens the text with "…".
// The advance width and line height of a text in a font, measured again
// only when the text or the font changes (layouts ask for size hints many
// times over).
class TextMeasure {
 public:
  QSizeF operator()(const QString& text, const QFont& font) const;

 private:
  mutable bool valid_ = false;
  mutable QString text_;
  mutable QFont font_;
  mutable QSizeF size_;
};

class StudioText : public QWidget {
  Q_OBJECT
 public:
  StudioText(const QString& text, const QFont& font, const QColor& colour, QWidget* parent = nullptr);

  void setText(const QString& text);
  void setColour(const QColor& colour);
  void setFont(const QFont& font);
  // A fixed width (the text aligned inside it by the alignment); 0 for the
  // text's own width.
  void setFixedTextWidth(qreal width);
  void setAlignment(Qt::Alignment alignment);
  void setElided(bool elided);

  const QString& text() const { return text_; }
  const QColor& colour() const { return colour_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QFont font_;
  QColor colour_;
  qreal fixedWidth_ = 0;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
  bool elided_ = false;
  TextMeasure measure_;
  // The text as last laid out for painting.
  QStaticText staticText_;
  bool laidOut_ = false;
  int laidOutWidth_ = -1;  // the width it was elided to; -1 when not elided
  double shownWidth_ = 0;
  double lineHeight_ = 0;
};

// How a StudioButton looks: an optional leading dot, symbol and text in a
// row on an optional background shape.
struct StudioButtonLook {
  enum class Shape { none, capsule, rounded };

  QString symbol;
  qreal symbolPx = 0;
  QFont::Weight symbolWeight = QFont::Normal;
  QString text;
  QFont font;
  QColor content = grey(0.9);  // symbol and text
  qreal dotSize = 0;           // leading dot; 0 for none
  QColor dotColour;
  Shape shape = Shape::none;
  qreal radius = 0;
  QColor background = Qt::transparent;
  QColor outline = Qt::transparent;
  qreal outlineWidth = 0;
  qreal padH = 0;
  qreal padV = 0;
  qreal spacing = 4;
  bool leading = false;  // content at the leading edge instead of centred
  QSizeF fixedSize;      // empty for the content's own size
};

// A plain-styled button (no bezel, no pressed look) drawn from a look.
class StudioButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit StudioButton(const StudioButtonLook& look, QWidget* parent = nullptr);

  void setLook(const StudioButtonLook& look);
  const StudioButtonLook& look() const { return look_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QSizeF contentSize() const;
  StudioButtonLook look_;
  TextMeasure measure_;
};

// The on/off switch of a card header: a capsule with an LED and a power
// glyph. A click only emits clicked(); the owner toggles its state and sets
// the new one.
class PowerLEDButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit PowerLEDButton(bool isOn = false, QWidget* parent = nullptr);

  void setOn(bool isOn);
  bool isOn() const { return isOn_; }

  // The colours of the current state.
  QColor ledColour() const;
  QColor glyphColour() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool isOn_ = false;
};

// A thin horizontal control for a linear volume 0...1 that snaps to both
// ends. It shows the value its owner sets; every pointer position while
// pressed emits valueEdited with the new value (the owner stores it and sets
// it back). It responds whether or not it is active.
class StudioVolumeSlider : public QWidget {
  Q_OBJECT
 public:
  explicit StudioVolumeSlider(QWidget* parent = nullptr);

  void setValue(float value);
  float value() const { return value_; }
  void setActive(bool active);
  bool isActive() const { return active_; }
  void setAccent(const QColor& accent);

  // The value a pointer at `x` gives on a slider `width` wide.
  static float valueAt(double x, double width);
  // The shown value (clamped to 0...1) and the thumb's left edge.
  static float shownValue(float value);
  static double thumbX(float value, double width);

  QSize sizeHint() const override { return {120, 14}; }
  QSize minimumSizeHint() const override { return {20, 11}; }

 signals:
  void valueEdited(float value);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  float value_ = 0;
  bool active_ = true;
  QColor accent_ = StudioTheme::sourceAccent;
};

// A filled circle of a fixed size.
class DotView : public QWidget {
  Q_OBJECT
 public:
  DotView(double size, const QColor& colour, QWidget* parent = nullptr);
  void setColour(const QColor& colour);
  const QColor& colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double size_;
  QColor colour_;
};

// A symbol drawn in a box of its own (not a button).
class SymbolView : public QWidget {
  Q_OBJECT
 public:
  SymbolView(const QString& symbol, double px, const QColor& colour, QSize box, QWidget* parent = nullptr,
             QFont::Weight weight = QFont::Normal);
  void setSymbol(const QString& symbol);
  void setColour(const QColor& colour);
  const QString& symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString symbol_;
  double px_;
  QColor colour_;
  QFont::Weight weight_;
};

// An indeterminate progress indicator: eight spokes, the brightest one
// turning while the spinner is shown.
class BusySpinner : public QWidget {
  Q_OBJECT
 public:
  explicit BusySpinner(int side, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  int timer_ = 0;
  int step_ = 0;
};

// A rounded panel behind a group of controls: a fill and an optional
// outline.
class StudioPanel : public QWidget {
  Q_OBJECT
 public:
  StudioPanel(const QColor& fill, double radius, QWidget* parent = nullptr);
  void setOutline(const QColor& colour, double width);
  void setFill(const QColor& fill);
  QColor outlineColour() const { return outline_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_;
  double radius_;
  QColor outline_ = Qt::transparent;
  double outlineWidth_ = 0;
};

}  // namespace tandrel
