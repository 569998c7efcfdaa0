// Shared helpers of the widget tests: the application object on the
// offscreen platform with the studio fonts, rendering, pixel colours,
// pointer events and screenshots.
#pragma once

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QWidget>
#include <QRectF>
#include <QString>
#include <string>
#include <vector>

#include "model/Telemetry.h"

class QScrollArea;

namespace tandrel::test {

// Renders the widget and its children (without a window background) over
// `background`, at device pixel ratio 1.
QImage render(QWidget* widget, const QColor& background = Qt::transparent);
// The colour of one pixel, as 8-bit RGB.
QColor pixel(const QImage& image, int x, int y);
QColor pixel(const QImage& image, QPoint p);
// True when two colours differ by at most `tolerance` in each component.
bool near(const QColor& a, const QColor& b, int tolerance = 3);
// The colour `c` composited over `background`, as 8-bit RGB.
QColor over(const QColor& c, const QColor& background);

// A text as a widget draws it: its characters and the box they take (from
// the pen position, the advance and the font's ascent and descent), in the
// widget's coordinates. Drawn text is recorded whole, whatever a clip cuts
// off: a box past the room the text was given is a cut text.
struct DrawnText {
  QString text;
  QRectF box;
};
// The texts the widget and its children draw, in the order drawn; runs that
// continue one another on a line are joined.
std::vector<DrawnText> drawnTexts(QWidget* widget);

// Writes the widget's picture to <build>/screenshots/<name>.png and returns
// the path.
std::string saveScreenshot(QWidget* widget, const std::string& name);
// What a picture of `root` would show wrong: a part cut by its parent's edge
// or smaller than it needs, or two parts of one parent drawn over each other.
void expectNothingCutOrOverlapping(QWidget& root);

// A list as a user reaches its items: as it opens (at its top) the scroll
// bar shows exactly when the items do not all fit; the wheel, turned over
// the middle of the list (which nothing else covers) one notch at a time,
// moves it down to its end, and every item shows whole at some turn (cut
// neither by the list nor by anything it lies in, up to its window), the
// lowest one at the end.
void expectWheelReachesEveryItem(QScrollArea* list, std::vector<QWidget*> items);

// Pointer input delivered straight to a widget, at widget coordinates.
void press(QWidget* w, QPointF pos);
void move(QWidget* w, QPointF pos);
void release(QWidget* w, QPointF pos);
void click(QWidget* w, QPointF pos);
void click(QWidget* w);
void doubleClick(QWidget* w, QPointF pos);
void hover(QWidget* w, bool inside);

// Shows a widget on a host of the canvas colour, with room for shadows,
// and lays it out.
class CardHost : public QWidget {
 public:
  explicit CardHost(int padding = 16);
  void place(QWidget* card);
  void showAndSettle();

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A meter entry for telemetry built in tests.
NodeMeterDTO meterEntry(const std::string& id, std::vector<float> peaks, bool missing = false);

}  // namespace tandrel::test
