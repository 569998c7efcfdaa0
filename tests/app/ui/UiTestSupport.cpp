/*
 * Backs the widget tests with one application object, pictures and recorded text of widgets,
 * synthetic pointer events and geometry checks. The application is registered during static
 * initialisation and built before the first test, since no widget can exist without it. The
 * drawing helpers polish a widget and activate its layout before painting, so they also work on
 * one that was never shown. The pointer helpers all end in a synchronous send to the given widget,
 * so its handlers have run when they return. The two layout checks report through test
 * expectations and look only at visible widgets, so their subject has to be shown first.
 */
#include "UiTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QEnterEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextItem>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "PointerWheel.h"

#include "widgets/StudioFonts.h"
#include "widgets/StudioTheme.h"

namespace tandrel::test {
namespace {

// The application object for every test of the executable, made before the
// first test runs.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Qt picks its platform plugin while the application object is constructed, so this has to
    // come first. A value already set in the environment wins, which allows a run on a real
    // display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to the count and the pointer to the arguments for its whole
    // life, so they are static rather than locals of this call.
    static int argc = 1;
    static char name[] = "tandrel_ui_tests";
    static char* argv[] = {name, nullptr};
    // A test program with an application object of its own keeps it.
    if (!QApplication::instance()) app_ = new QApplication(argc, argv);
    // Fonts can only be registered once an application object exists, hence the order.
    ASSERT_TRUE(loadStudioFonts()) << "the interface fonts are not installed";
  }
  void TearDown() override {
    // Null when the program brought its own application object; the delete then does nothing and
    // that object stays with its owner.
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
};

// The initialiser runs before main, which is how the environment gets registered without a call
// from any test. The test framework takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// `button` is the one whose state changes, `buttons` the set held once the event has happened. The
// event goes straight to `w`, with no search for the widget under the position, so a covered
// widget receives it as well. It can live on the stack because sendEvent returns only after
// delivery and takes no ownership.
void sendMouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
  const QPointF global = w->mapToGlobal(pos);
  QMouseEvent event(type, pos, pos, global, button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &event);
}

}  // namespace

QImage render(QWidget* widget, const QColor& background) {
  widget->ensurePolished();
  // Without this a widget that was never shown would be painted with its children still at their
  // initial geometry.
  if (QLayout* layout = widget->layout()) layout->activate();
  QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(background);
  widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

namespace {

// A paint engine that keeps the texts drawn through it and draws nothing.
// It claims every feature, so that the painter hands it text as text
// instead of emulating what it lacks through pictures.
class TextRecordingEngine : public QPaintEngine {
 public:
  TextRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  // The painter reports only what changed, so the transform is kept for the text items that follow
  // until the next change.
  void updateState(const QPaintEngineState& state) override {
    if (state.state() & QPaintEngine::DirtyTransform) transform_ = state.transform();
  }
  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    // `p` lies on the baseline, so the top is one ascent above it. With a baseline at 20, an
    // ascent of 12 and a descent of 4, the box runs from 8 to 24. The transform then moves it from
    // the painting child's coordinates to those of the device.
    const QRectF box(p.x(), p.y() - item.ascent(), item.width(), item.ascent() + item.descent());
    texts.push_back({item.text(), transform_.mapRect(box)});
  }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
  void drawRects(const QRectF*, int) override {}
  void drawRects(const QRect*, int) override {}
  void drawLines(const QLineF*, int) override {}
  void drawLines(const QLine*, int) override {}
  void drawEllipse(const QRectF&) override {}
  void drawEllipse(const QRect&) override {}
  void drawPoints(const QPointF*, int) override {}
  void drawPoints(const QPoint*, int) override {}
  Type type() const override { return QPaintEngine::User; }

  std::vector<DrawnText> texts;

 private:
  QTransform transform_;
};

// A device of the widget's size and resolution painting into the recorder.
class TextRecordingDevice : public QPaintDevice {
 public:
  explicit TextRecordingDevice(const QWidget* like) : size_(like->size()), dpiX_(like->logicalDpiX()),
                                                      dpiY_(like->logicalDpiY()) {}
  QPaintEngine* paintEngine() const override { return &engine; }
  // Mutable because paintEngine() is const yet has to hand out an engine that painting changes.
  // The recorded texts are read from here afterwards.
  mutable TextRecordingEngine engine;

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      // Pixels times 25.4 over the resolution, in whole numbers: 960 pixels at 96 dpi give 960 *
      // 254 / 960 = 254 mm.
      case PdmWidthMM: return size_.width() * 254 / (10 * dpiX_);
      case PdmHeightMM: return size_.height() * 254 / (10 * dpiY_);
      // The number of 32-bit colours does not fit an int, so the largest int stands in for it.
      case PdmNumColors: return INT_MAX;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmPhysicalDpiX: return dpiX_;
      case PdmDpiY:
      case PdmPhysicalDpiY: return dpiY_;
      case PdmDevicePixelRatio: return 1;
      // Qt asks for the ratio as an integer multiplied by this scale, so the scale itself means a
      // ratio of exactly 1.
      case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
    }
    return 0;
  }

 private:
  QSize size_;
  int dpiX_;
  int dpiY_;
};

}  // namespace

std::vector<DrawnText> drawnTexts(QWidget* widget) {
  widget->ensurePolished();
  if (QLayout* layout = widget->layout()) layout->activate();
  TextRecordingDevice device(widget);
  widget->render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
  std::vector<DrawnText> joined;
  for (const DrawnText& run : device.engine.texts) {
    if (!joined.empty()) {
      DrawnText& last = joined.back();
      // A run is compared only with the one recorded just before it, so drawing order matters: a
      // text drawn in between keeps two neighbours apart. Bottoms may differ by less than half a
      // pixel and the gap by less than one, so a run ending at 40 is continued by one starting at
      // 40.5 but not by one starting at 41.
      if (std::abs(last.box.bottom() - run.box.bottom()) < 0.5 && std::abs(last.box.right() - run.box.left()) < 1) {
        last.text += run.text;
        last.box = last.box.united(run.box);
        continue;
      }
    }
    joined.push_back(run);
  }
  return joined;
}

QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }
QColor pixel(const QImage& image, QPoint p) { return pixel(image, p.x(), p.y()); }

// Alpha is left out of the comparison, so a transparent and an opaque black count as equal.
bool near(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

QColor over(const QColor& c, const QColor& background) {
  const double a = c.alphaF();
  // Mixes in floating point and rounds once at the end: white at alpha 0.2 over black gives 0.2 *
  // 255 = 51. The background counts as opaque whatever its own alpha, and the result is opaque.
  auto mix = [&](double top, double bottom) { return int(std::lround((top * a + bottom * (1 - a)) * 255)); };
  return QColor(mix(c.redF(), background.redF()), mix(c.greenF(), background.greenF()),
                mix(c.blueF(), background.blueF()));
}

std::string saveScreenshot(QWidget* widget, const std::string& name) {
  const QString dir = QStringLiteral(TANDREL_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  const QString path = QDir(dir).filePath(QString::fromStdString(name) + QStringLiteral(".png"));
  // Unlike render(), grab() includes the widget's window background.
  widget->grab().save(path);
  return path.toStdString();
}

namespace {
std::string describe(QWidget* w) {
  const QRect g = w->geometry();
  return std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() + " at " +
         std::to_string(g.x()) + "," + std::to_string(g.y()) + " " + std::to_string(g.width()) + "x" +
         std::to_string(g.height());
}
}  // namespace

// Every descendant is held against its direct parent and siblings only, which covers nested parts
// level by level. Hidden widgets are skipped, so an unshown root would pass without any check.
void expectNothingCutOrOverlapping(QWidget& root) {
  // Shadows and glows are plain widgets laid under a card that take no
  // input: they may spill over their neighbours.
  auto decoration = [](QWidget* w) {
    return w->testAttribute(Qt::WA_TransparentForMouseEvents) && w->metaObject() == &QWidget::staticMetaObject;
  };
  for (QWidget* w : root.findChildren<QWidget*>()) {
    QWidget* parent = w->parentWidget();
    if (!w->isVisible() || !parent || w->isWindow() || decoration(w)) continue;
    // A scroll area's content is larger than its viewport by design.
    const bool scrolled = parent->parentWidget() && parent->parentWidget()->inherits("QAbstractScrollArea");
    // Scrolled content sits in the viewport, whose parent is the scroll area, hence the look two
    // levels up. Only that outer content is exempt; its own children are still held to its edges.
    if (!scrolled) {
      EXPECT_TRUE(parent->rect().contains(w->geometry())) << describe(w) << " leaves its parent " << describe(parent);
    }
    // Fractional font sizes round a text's least size up: one pixel less
    // cuts nothing that shows.
    const QSize least = w->minimumSizeHint() - QSize(1, 1);
    // A widget without a hint reports -1 by -1, which stays invalid after the subtraction and
    // skips the check. A hint of 40x16 accepts 39x15.
    if (least.isValid() && !w->inherits("QAbstractScrollArea")) {
      EXPECT_GE(w->width(), least.width()) << describe(w) << " is narrower than it needs";
      EXPECT_GE(w->height(), least.height()) << describe(w) << " is lower than it needs";
    }
    for (QObject* o : parent->children()) {
      auto* sibling = qobject_cast<QWidget*>(o);
      // Comparing addresses tests each pair once and never a widget with itself. Rectangles that
      // merely touch do not intersect: one 10 wide at x 0 and another at x 10 pass.
      if (!sibling || sibling <= w || !sibling->isVisible() || sibling->isWindow() || decoration(sibling)) continue;
      EXPECT_FALSE(sibling->geometry().intersects(w->geometry())) << describe(w) << " overlaps " << describe(sibling);
    }
  }
}

void expectWheelReachesEveryItem(QScrollArea* list, std::vector<QWidget*> items) {
  ASSERT_FALSE(items.empty());
  QWidget* viewport = list->viewport();
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_EQ(bar->value(), 0) << "the list opens scrolled";
  // Sorted from top to bottom so that the last element is the lowest item, whatever order the
  // caller used. Item numbers in the failure messages follow this order.
  std::sort(items.begin(), items.end(), [&](QWidget* a, QWidget* b) {
    return a->mapTo(viewport, QPoint(0, 0)).y() < b->mapTo(viewport, QPoint(0, 0)).y();
  });
  // Whole where no widget it lies in, up to the window, cuts it.
  QWidget* window = list->window();
  // Compares in window coordinates, since the item and its ancestors each have their own. The walk
  // includes the window itself and stops there.
  auto whole = [&](QWidget* item) {
    if (!item->isVisible()) return false;
    const QRect onWindow(item->mapTo(window, QPoint(0, 0)), item->size());
    for (QWidget* w = item->parentWidget(); w; w = w == window ? nullptr : w->parentWidget()) {
      if (!QRect(w->mapTo(window, QPoint(0, 0)), w->size()).contains(onWindow)) return false;
    }
    return true;
  };
  std::vector<bool> seen(items.size(), false);
  auto look = [&] {
    // A sighting is kept once made, so an item may scroll out at the top again without being lost.
    for (std::size_t i = 0; i < items.size(); ++i) seen[i] = seen[i] || whole(items[i]);
  };
  look();
  // Taken before the first turn of the wheel, so it tells whether everything fits as the list
  // opens.
  const bool fits = std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
  EXPECT_EQ(bar->isVisible(), !fits) << "a list of " << items.size() << " items " << viewport->height() << " high";
  EXPECT_EQ(bar->maximum() > 0, !fits) << bar->maximum();

  // The wheel goes to the widget under the pointer, in the window as it
  // stands: a panel over the list would take it.
  const QPoint middle = viewport->mapTo(window, viewport->rect().center());
  QWidget* under = window->childAt(middle);
  ASSERT_TRUE(under == viewport || viewport->isAncestorOf(under))
      << (under ? under->metaObject()->className() : "nothing") << " lies over the list";
  // The limit keeps a list that creeps forward from looping for long; the check after the loop
  // then reports that the end was not reached. A turn that moves nothing ends the test at once.
  for (int turn = 0; turn < 100 && bar->value() < bar->maximum(); ++turn) {
    const int before = bar->value();
    // `under` may be part of the scrolled content and move with it, so the fixed window position
    // is mapped into it afresh at each turn.
    EXPECT_NE(turnWheel(under, under->mapFrom(window, middle), -1), nullptr) << "nothing takes the wheel";
    QApplication::processEvents();
    ASSERT_GT(bar->value(), before) << "the wheel does not move the list";
    look();
  }
  EXPECT_EQ(bar->value(), bar->maximum());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_TRUE(seen[i]) << "item " << i << " of " << items.size() << " never shows whole";
  }
  EXPECT_TRUE(whole(items.back())) << "the lowest item is not in view at the list's end";
}

void press(QWidget* w, QPointF pos) { sendMouse(w, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton); }
// No button changes during a move, but the left one is held, so the widget sees a drag rather than
// a hover.
void move(QWidget* w, QPointF pos) { sendMouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton); }
void release(QWidget* w, QPointF pos) {
  sendMouse(w, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
}
void click(QWidget* w, QPointF pos) {
  press(w, pos);
  release(w, pos);
}
// The floating-point centre of a widget 10 wide is 5, where the integer QRect centre would be 4.
void click(QWidget* w) { click(w, QRectF(w->rect()).center()); }
// The widget gets press, release, press, double click, release, so its press handler runs twice
// before the double-click handler has the last word.
void doubleClick(QWidget* w, QPointF pos) {
  click(w, pos);
  press(w, pos);
  sendMouse(w, QEvent::MouseButtonDblClick, pos, Qt::LeftButton, Qt::LeftButton);
  release(w, pos);
}

void hover(QWidget* w, bool inside) {
  if (inside) {
    const QPointF pos = QRectF(w->rect()).center();
    QEnterEvent event(pos, pos, w->mapToGlobal(pos));
    QApplication::sendEvent(w, &event);
  } else {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(w, &event);
  }
}

CardHost::CardHost(int padding) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->setSpacing(16);
  // Ties the host's size to its layout's size hint, so it grows with each placed card and cannot
  // be resized by hand.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void CardHost::place(QWidget* card) { layout()->addWidget(card); }

// Once the window is exposed the layout is activated again, and the events this causes are
// processed, so geometry is final when the call returns.
void CardHost::showAndSettle() {
  show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(this));
  layout()->activate();
  QApplication::processEvents();
}

void CardHost::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), StudioTheme::canvasBg);
}

NodeMeterDTO meterEntry(const std::string& id, std::vector<float> peaks, bool missing) {
  return NodeMeterDTO{id, std::move(peaks), missing, true};
}

}  // namespace tandrel::test
