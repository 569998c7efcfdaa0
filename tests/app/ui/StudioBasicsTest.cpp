// The palette, the fonts, the symbol table and the geometry collector.
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "widgets/CardFrame.h"
#include "widgets/ElidedText.h"
#include "widgets/LayoutGeometry.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioSymbols.h"
#include "widgets/StudioTheme.h"

namespace tandrel::test {
namespace {

TEST(StudioTheme, PaletteHoldsItsOpaqueSRGBColours) {
  struct Case {
    QColor colour;
    double r, g, b;
  };
  const Case cases[] = {
      {StudioTheme::canvasBg, 0.078, 0.078, 0.086},       {StudioTheme::chromeBg, 0.106, 0.106, 0.118},
      {StudioTheme::laneBg, 0.098, 0.098, 0.110},         {StudioTheme::cardBg, 0.137, 0.137, 0.153},
      {StudioTheme::cardHeaderBg, 0.165, 0.165, 0.184},   {StudioTheme::sourceAccent, 0.349, 0.678, 0.980},
      {StudioTheme::vstAccent, 0.596, 0.549, 0.949},      {StudioTheme::mixerAccent, 0.945, 0.620, 0.275},
      {StudioTheme::virtualOutAccent, 0.235, 0.769, 0.600}, {StudioTheme::physicalOutAccent, 0.510, 0.698, 0.910},
      {StudioTheme::selectionTint, 0.2, 0.2, 0.2},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(c.colour.redF(), c.r, 1e-4);
    EXPECT_NEAR(c.colour.greenF(), c.g, 1e-4);
    EXPECT_NEAR(c.colour.blueF(), c.b, 1e-4);
    EXPECT_EQ(c.colour.alphaF(), 1.0f);
  }
}

TEST(StudioFonts, InterfaceFontsAreTheInstalledFamiliesAtLogicalPixelSizes) {
  const QFont system = studioFont(12.5, QFont::Medium);
  const QFont mono = studioMonoFont(10.5);
  EXPECT_EQ(QFontInfo(system).family(), "Inter");
  EXPECT_EQ(QFontInfo(mono).family(), "JetBrains Mono");
  EXPECT_TRUE(QFontInfo(mono).fixedPitch());
  // A fractional size stays fractional: 12.5 px is not rounded to 12 or 13.
  EXPECT_NEAR(QFontInfo(system).pixelSize(), 12.5, 0.51);
  EXPECT_LT(QFontMetricsF(studioFont(12)).height(), QFontMetricsF(studioFont(12.5)).height());
}

// The glyphs `font` draws for `text`, as laid out on one line.
QVector<quint32> glyphsOf(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  QVector<quint32> glyphs;
  for (const QGlyphRun& run : layout.glyphRuns()) glyphs += run.glyphIndexes();
  return glyphs;
}

TEST(StudioFonts, EveryTextIsDrawnAsTypedWithoutContextualArrows) {
  // The typeface's contextual alternates would join "->" into an arrow:
  // every font of the interface draws the two characters as they are.
  QLabel plain;
  struct Case {
    const char* name;
    QFont font;
  };
  const Case cases[] = {{"system", studioFont(13)},
                        {"system bold", studioFont(11, QFont::Bold)},
                        {"mono", studioMonoFont(12)},
                        {"application default", QApplication::font()},
                        {"a widget's own", plain.font()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glyphsOf(QStringLiteral("Mic -> EQ"), c.font),
              glyphsOf(QStringLiteral("Mic "), c.font) + glyphsOf(QStringLiteral("-"), c.font) +
                  glyphsOf(QStringLiteral(">"), c.font) + glyphsOf(QStringLiteral(" EQ"), c.font));
  }
}

// A text fitted to a room: whole when it fits; else never wider than the
// room, with one "…" between a start and an end of the text, and the kept
// end whole while the room holds it and "…"; with less room, the whole
// text gives way.
TEST(ElidedText, FitsTheRoomKeepsTheDetailWhileItCanAndMarksWhatIsLeftOut) {
  const QFontMetricsF metrics(studioFont(12));
  const QString detail = QStringLiteral(" (2 ch)");
  const QString name = QStringLiteral("Studio Reference Monitors Through Desktop USB Audio Interface");
  const QString whole = name + detail;
  const double wholeWidth = metrics.horizontalAdvance(whole);
  const double detailAndEllipsis = metrics.horizontalAdvance(detail + QChar(0x2026));
  struct Case {
    double room;
    Qt::TextElideMode mode;
    qsizetype keptEnd;
    bool keepsDetail;
  };
  const Case cases[] = {
      {wholeWidth, Qt::ElideMiddle, detail.size(), true},
      {wholeWidth - 1, Qt::ElideMiddle, detail.size(), true},
      {wholeWidth - 1, Qt::ElideRight, detail.size(), true},
      {160, Qt::ElideMiddle, detail.size(), true},
      {detailAndEllipsis + 1, Qt::ElideRight, detail.size(), true},
      {detailAndEllipsis - 1, Qt::ElideRight, detail.size(), false},
      {wholeWidth - 1, Qt::ElideRight, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.room) + " mode " + std::to_string(int(c.mode)) + " kept " +
                 std::to_string(c.keptEnd));
    const QString shown = elideToWidth(metrics, whole, c.room, c.mode, c.keptEnd);
    EXPECT_LE(metrics.horizontalAdvance(shown), c.room) << shown.toStdString();
    if (c.room >= wholeWidth) {
      EXPECT_EQ(shown, whole);
      continue;
    }
    const qsizetype ellipsis = shown.indexOf(QChar(0x2026));
    ASSERT_GE(ellipsis, 0) << shown.toStdString();
    EXPECT_EQ(shown.count(QChar(0x2026)), 1) << shown.toStdString();
    EXPECT_TRUE(whole.startsWith(shown.left(ellipsis))) << shown.toStdString();
    EXPECT_TRUE(whole.endsWith(shown.mid(ellipsis + 1))) << shown.toStdString();
    EXPECT_EQ(shown.endsWith(detail), c.keepsDetail) << shown.toStdString();
  }
  // Without a kept end the rule is the font's own.
  EXPECT_EQ(elideToWidth(metrics, whole, 160), metrics.elidedText(whole, Qt::ElideRight, 160));
}

TEST(StudioSymbols, EverySymbolOfTheTableDrawsSomething) {
  for (const QString& name : studioSymbolNames()) {
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    drawStudioSymbol(p, QRectF(0, 0, 24, 24), name, 16, Qt::red);
    p.end();
    int inked = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x)
        if (qAlpha(image.pixel(x, y)) > 100) {
          ++inked;
          // Tinted: every opaque pixel has the symbol's colour.
          const QColor c = image.pixelColor(x, y);
          EXPECT_GT(c.red(), 200) << name.toStdString();
          EXPECT_LT(c.green(), 40) << name.toStdString();
        }
    EXPECT_GT(inked, 4) << name.toStdString();
  }
  EXPECT_FALSE(hasStudioSymbol("no.such.symbol"));
  EXPECT_EQ(studioSymbolIconFile("xmark"), "x-lg.svg");
  EXPECT_EQ(studioSymbolIconFile("fx"), "");
}

// A content widget with two lanes; cards and jacks inside the lanes.
struct GeometryFixture : ::testing::Test {
  QWidget content;
  QWidget* lane = new QWidget(&content);
  QWidget* jackA = new QWidget(lane);
  QWidget* jackB = new QWidget(lane);
  QWidget* card = new QWidget(lane);
  QWidget* column = new QWidget(&content);
  LayoutGeometryCollector collector{&content};

  void SetUp() override {
    content.resize(600, 400);
    lane->setGeometry(100, 50, 200, 300);
    jackA->setGeometry(10, 20, 20, 20);
    jackB->setGeometry(40, 60, 20, 20);
    card->setGeometry(0, 100, 150, 80);
    column->setGeometry(320, 0, 200, 400);
    content.show();
  }
};

TEST_F(GeometryFixture, ReportsJackCentresAndCardFramesInContentCoordinates) {
  const auto roleA = JackEndpoint::Role::sourceOut("s", 0);
  collector.trackJack(jackA, roleA);
  collector.trackNodeFrame(card, "node");
  collector.flush();
  EXPECT_EQ(collector.jackPositions().value(roleA), QPointF(120, 80));
  EXPECT_EQ(collector.nodeFrames().at("node"), QRectF(100, 150, 150, 80));

  // Moving an ancestor moves every report, after one turn of the event loop.
  int jackSignals = 0;
  QObject::connect(&collector, &LayoutGeometryCollector::jackPositionsChanged, [&] { ++jackSignals; });
  lane->move(110, 50);
  QApplication::processEvents();
  EXPECT_EQ(collector.jackPositions().value(roleA), QPointF(130, 80));
  EXPECT_EQ(collector.nodeFrames().at("node"), QRectF(110, 150, 150, 80));
  EXPECT_EQ(jackSignals, 1);

  // A hidden or destroyed widget stops reporting.
  jackA->hide();
  collector.flush();
  EXPECT_FALSE(collector.jackPositions().contains(roleA));
  delete card;
  QApplication::processEvents();
  EXPECT_TRUE(collector.nodeFrames().empty());
}

TEST_F(GeometryFixture, LaterReportOfOneRoleWins) {
  const auto role = JackEndpoint::Role::vstIn("n", 1);
  collector.trackJack(jackA, role);
  collector.trackJack(jackB, role);
  collector.flush();
  EXPECT_EQ(collector.jackPositions().size(), 1);
  EXPECT_EQ(collector.jackPositions().value(role), QPointF(150, 120));
  collector.untrack(jackB);
  collector.flush();
  EXPECT_EQ(collector.jackPositions().value(role), QPointF(120, 80));
}

TEST_F(GeometryFixture, EmptyColumnFrameNeverReplacesANonEmptyOne) {
  collector.flush();
  EXPECT_EQ(collector.columnRect(), QRectF());
  collector.trackColumn(column);
  auto* empty = new QWidget(&content);
  empty->setGeometry(0, 0, 0, 0);
  empty->show();
  collector.trackColumn(empty);  // later, but empty
  collector.flush();
  EXPECT_EQ(collector.columnRect(), QRectF(320, 0, 200, 400));
  // A later non-empty report replaces the earlier one.
  empty->resize(50, 60);
  collector.flush();
  EXPECT_EQ(collector.columnRect(), QRectF(0, 0, 50, 60));
  // Without any column (the Advanced layout) the frame is the zero rectangle.
  collector.untrack(column);
  collector.untrack(empty);
  collector.flush();
  EXPECT_EQ(collector.columnRect(), QRectF(0, 0, 0, 0));
}

// A card's shadow is drawn from a small blurred tile whose middle row and
// column are stretched: pixel for pixel the blur of the whole body around
// the card, for each look the cards use.
TEST(CardShadow, TiledShadowIsTheWholeBlur) {
  const CardShadowLook looks[] = {{black(0.24), 5, {0, 2}}, {black(0.45), 10, {0, 2}}, {black(0.55), 14, {0, -4}}};
  for (const CardShadowLook& look : looks) {
    QWidget host;
    host.resize(420, 520);
    auto* card = new CardFrame(&host);
    card->setShadow(look);
    card->setGeometry(60, 70, 248, 331);
    QPoint topLeft;
    const QImage whole = CardFrame::shadowImage(card->size(), CardFrame::defaultCornerRadius, look, &topLeft);
    QImage expected(host.size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    QPainter(&expected).drawImage(card->pos() + topLeft, whole);
    const QImage drawn = render(&host);
    int differing = 0, shaded = 0;
    for (int y = 0; y < drawn.height(); ++y) {
      for (int x = 0; x < drawn.width(); ++x) {
        if (card->geometry().contains(x, y)) continue;  // the card covers its shadow there
        if (qAlpha(expected.pixel(x, y)) > 0) ++shaded;
        if (drawn.pixel(x, y) != expected.pixel(x, y)) ++differing;
      }
    }
    EXPECT_GT(shaded, 2 * (248 + 331)) << "shadow radius " << look.radius;
    EXPECT_EQ(differing, 0) << "shadow radius " << look.radius;
  }
}

}  // namespace
}  // namespace tandrel::test
