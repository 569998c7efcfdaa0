// Building blocks shared by the popovers and sheets that add nodes and set
// up presets: the presenter's flag, the search query, texts, symbols, row
// buttons, a segmented control, a painted list, and the popover and sheet
// frames.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLineEdit;
class QPushButton;

namespace tandrel::pickers {

// The flag a presenting view owns for one popover or sheet. The view it
// presents writes false into it to close itself; the presenter writes true
// to open it.
class PresentationFlag : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  bool value() const { return value_; }
  // Notifies only when the value changes.
  void set(bool value);

 signals:
  void changed(bool value);

 private:
  bool value_ = false;
};

// The query of a search field: the text without white space and line breaks
// at either end, lower-cased. Empty matches everything.
QString searchQuery(const QString& fieldText);
// True when the query is empty or `text`, lower-cased, contains it.
bool matchesQuery(const QString& query, const QString& text);

// A plain text label in the interface's font.
QLabel* textLabel(const QString& text, double px, QFont::Weight weight, const QColor& colour, bool mono = false,
                  QWidget* parent = nullptr);

// A label limited to one line: a text too long for its width gives up its
// middle to "…", so that names alike but for their end still read apart.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  ElidedLabel(const QString& text, double px, QFont::Weight weight, const QColor& colour, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// Draws a symbol of the interface (the studio symbols and the few more the
// pickers use) at `px`, centred in `box`.
void drawPickerSymbol(QPainter& painter, const QRectF& box, const QString& symbol, qreal px, const QColor& colour,
                      QFont::Weight weight = QFont::Normal);
bool hasPickerSymbol(const QString& symbol);

// A symbol in a box of its own.
class SymbolView : public QWidget {
  Q_OBJECT
 public:
  SymbolView(QString symbol, qreal px, QColor colour, QSize box, QWidget* parent = nullptr);
  void setSymbol(const QString& symbol, const QColor& colour);
  void setWeight(QFont::Weight weight);
  const QString& symbol() const { return symbol_; }
  const QColor& colour() const { return colour_; }
  QSize sizeHint() const override { return box_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString symbol_;
  qreal px_;
  QColor colour_;
  QSize box_;
  QFont::Weight weight_ = QFont::Normal;
};

// A plain-style button whose label is a row of widgets on a rounded
// rectangle; a click anywhere on the row clicks the button.
class RowButton : public QAbstractButton {
  Q_OBJECT
 public:
  RowButton(const QColor& fill, double radius, QMargins padding, int spacing, QWidget* parent = nullptr);
  QHBoxLayout* row() const { return row_; }
  // Adds a widget to the row; it takes no mouse input of its own.
  void add(QWidget* widget, int stretch = 0, Qt::Alignment alignment = {});
  void addStretch();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_;
  double radius_;
  QHBoxLayout* row_;
};

// A small painted button showing one symbol (refresh, close).
class SymbolButton : public QAbstractButton {
  Q_OBJECT
 public:
  SymbolButton(QString symbol, qreal px, QColor colour, QSize box, QFont::Weight weight = QFont::Normal,
               QWidget* parent = nullptr);
  QSize sizeHint() const override { return box_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString symbol_;
  qreal px_;
  QColor colour_;
  QSize box_;
  QFont::Weight weight_;
};

// A segmented control: one segment per label, exactly one chosen.
class SegmentedControl : public QWidget {
  Q_OBJECT
 public:
  SegmentedControl(QStringList labels, QWidget* parent = nullptr);
  int currentIndex() const { return current_; }
  // Notifies only when the index changes.
  void setCurrentIndex(int index);
  QRect segmentRect(int index) const;
  const QStringList& labels() const { return labels_; }
  QSize sizeHint() const override;

 signals:
  void currentIndexChanged(int index);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  QStringList labels_;
  int current_ = 0;
};

// A vertical list of painted rows of one height; a click on a row reports
// its index. Lives inside a scroll area that gives it its width.
class PaintedList : public QWidget {
  Q_OBJECT
 public:
  PaintedList(int rowHeight, int rowSpacing, QMargins margins, QWidget* parent = nullptr);
  void setRowCount(int count);
  int rowCount() const { return count_; }
  QRect rowRect(int index) const;
  QSize sizeHint() const override;
  // Draws one row into its rectangle.
  std::function<void(QPainter&, const QRect&, int)> paintRow;

 signals:
  void rowClicked(int index);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  int rowAt(QPoint p) const;
  int rowHeight_;
  int spacing_;
  QMargins margins_;
  int count_ = 0;
  int pressed_ = -1;
};

// A rounded-border search or name field.
QLineEdit* textField(const QString& placeholder, QWidget* parent = nullptr);
// Buttons of the sheets. None of them is a Return button unless made so.
void styleDefaultButton(QPushButton* button, double px = 12.5);
void styleProminentButton(QPushButton* button, const QColor& tint, double px = 12.5);
// A scroll area with a transparent frame whose content is `content`.
QScrollArea* scrollArea(QWidget* content, Qt::ScrollBarPolicy vertical = Qt::ScrollBarAsNeeded,
                              Qt::ScrollBarPolicy horizontal = Qt::ScrollBarAlwaysOff);

// The scrolling list of a popover: it asks for the height its owner gives
// it, and takes less where the popover has less room (a small window); its
// content then scrolls, with a scroll bar and the wheel.
class PopoverList : public QScrollArea {
  Q_OBJECT
 public:
  explicit PopoverList(QWidget* content, QWidget* parent = nullptr);
  int wantedHeight() const { return wanted_; }
  void setWantedHeight(int height);
  QSize sizeHint() const override;

 private:
  int wanted_ = 0;
};

// A popover's panel. As a pop-up (the default) it opens below the control
// that opens it, inside that control's window, and a click outside it or
// Escape closes it; embedded, it is the content of a panel its presenter
// frames, places and closes. It mirrors the presenter's flag: the flag
// turning false closes it, and closing the pop-up writes false.
class PopoverPanel : public QFrame {
  Q_OBJECT
 public:
  enum class Frame { popup, embedded };
  PopoverPanel(PresentationFlag& isPresented, const QColor& background, QWidget* parent = nullptr,
               Frame frame = Frame::popup);
  // Shows the panel with its top-left corner at the anchor's bottom-left
  // corner (or at the parent's top-left when there is no anchor), moved in
  // from the window's sides and no taller than the room down to the
  // window's bottom.
  void popup(QWidget* anchor);
  // Writes false into the presenter's flag, which closes the panel.
  void dismiss();

 signals:
  // The panel came on screen.
  void appeared();

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;
  // Follows a change of the content's size: a pop-up takes its new size
  // where it stands; an embedded panel leaves it to its frame.
  void refit();

  QPointer<PresentationFlag> isPresented_;

 private:
  void place();

  QColor background_;
  Frame frame_;
  QPointer<QWidget> anchor_;
  bool appeared_ = false;
};

// A sheet: a window-modal dialog over the presenter's window, opened without
// blocking. It mirrors the presenter's flag like PopoverPanel.
class SheetDialog : public QDialog {
  Q_OBJECT
 public:
  SheetDialog(PresentationFlag& isPresented, const QColor& background, QWidget* parent);
  // Opens the sheet (window-modal, returns at once).
  void present();
  void dismiss();
  // Whether Escape closes the sheet.
  void setEscapeCloses(bool closes) { escapeCloses_ = closes; }

 protected:
  void keyPressEvent(QKeyEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void done(int result) override;

  QPointer<PresentationFlag> isPresented_;

 private:
  QColor background_;
  bool escapeCloses_ = true;
};

}  // namespace tandrel::pickers
