/*
 * Lays out a scrolling help dialog from static text tables. The first table becomes the numbered
 * microphone recipe, under a row of pills that shows the signal path; the other three become cards
 * made by guideCard(). Two optional buttons finish the dialog and hand a preset kind back through
 * the callback given to the constructor. Small painted widgets provide the arrows and the number
 * badges.
 */
#include "shell/HowToGuideView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <span>

#include "ShellStyle.h"

namespace tandrel {

using namespace shellstyle;

namespace {

// Plain pointers to string literals, so the tables need no construction at start-up and stay valid
// for the whole run; text() makes a QString when the dialog is built.
struct Entry {
  const char* title;
  const char* detail;
};

// Order matters: the constructor numbers the steps by position, from 1 to 6. An inserted step
// renumbers those after it, and the titles carry no numbers of their own.
const Entry kSteps[] = {
    {"Verify the Virtual CoreAudio Driver is Active",
     "Ensure the top-right status shows HAL Driver Active (click Install Virtual Driver if prompted "
     "and enter your macOS password). Each bus in Virtual Devices then appears system-wide in macOS "
     "and inside Teams/Zoom."},
    {"Create or Choose a Call Bus (or Use Presets)",
     "Click + New Virtual Device (or open Presets in the top bar and pick Microsoft Teams or Zoom). "
     "Rename the Virtual Device cleanly (e.g. 'Pro Mic Processed') by clicking its title."},
    {"Add Your Microphone in Sources (Left Column)",
     "Click + in Sources and select your audio interface or USB microphone. Keep only your mic "
     "connected to the Virtual Output path \u2014 avoid wiring Zoom/Teams playback audio into the "
     "same Virtual Output, or remote callers will hear an echo."},
    {"Load Your EQ Plugin in the Plugin Rack (Center Column)",
     "Click + in Plugin Rack, browse By Category -> EQ (or By Manufacturer), and load any EQ plugin "
     "(e.g. FabFilter Pro-Q, ReaEQ, Waves, iZotope). Click the preview window on the card to open "
     "the plugin's real UI and dial in a high-pass filter (~80-100 Hz) and vocal presence cut/boost."},
    {"Wire Mic -> EQ Plugin -> Virtual Output",
     "Remove any dry bypass wire from your Mic straight to Virtual Output (click wire -> Delete), "
     "then drag wires from Mic channel 1 (and/or 2) -> Plugin In 1/2, and from Plugin Out 1/2 -> "
     "Virtual Output Out 1/2. Duplicate mono mics onto both Plugin In 1 and In 2 if your EQ expects "
     "stereo."},
    {"Select Your Virtual Device in Teams or Zoom",
     "Open Microsoft Teams Settings -> Devices -> Microphone (or Zoom Settings -> Audio -> "
     "Microphone) and choose this Virtual Device's name (e.g. 'Teams Mic & Audio'). Keep "
     "Teams/Zoom's Speaker set to your headphones or physical interface. For tight lip-sync (<5 ms "
     "RTL), set Buffer Size to 64 or 128 samples in the top-right RTL pill."},
};

// Shown without numbers, in this order. The array length travels with the span passed to
// guideCard(), so entries can be added without a count to update.
const Entry kWiringTips[] = {
    {"Click or Drag Jacks",
     "Click any jack socket and click a compatible destination socket (or drag directly) to form a "
     "patch cable. Jacks stay unlocked so you can split one output to multiple inputs (duplication) "
     "or feed several signals into one channel (summing)."},
    {"Delete Wires", "Hover or click a wire and click its X badge (or press Delete)."},
    {"Exact Plugin I/O & '+' Duplicate",
     "Each plugin card automatically exposes the plugin's real input and output bus counts. Need "
     "more processed channels? Click + in the plugin card footer to duplicate an identical instance "
     "(with its settings) below it."},
    {"Live Thumbnail Preview",
     "Opening any plugin GUI captures a live snapshot inside the rack card so you can inspect "
     "settings at a glance."},
};

// Adjacent literals are joined with nothing between them, so each piece of a text except the last
// has to end with its own space.
const Entry kCaptureTips[] = {
    {"Seamless App Capture",
     "Add any running macOS app from Sources + -> Running Applications. Tandrel taps the app's "
     "audio directly via CoreAudio Process Tap without interrupting playback. Enable 'Mute app' on "
     "the source card if you only want to hear it through Tandrel monitors."},
    {"Virtual Output (On Computer)",
     "Creates a system-wide CoreAudio virtual audio device named after the sidebar card. Other apps "
     "(OBS, Teams, Zoom, Logic, Pro Tools) see it as an input device."},
    {"Physical Hardware Outputs",
     "Add headphones, interfaces, or speakers in Outputs + -> Physical Hardware to monitor your mix "
     "locally or split stems to multiple hardware ports simultaneously."},
};

const Entry kPresetTips[] = {
    {"Save Current Setup to Presets",
     "Once a Virtual Device is dialed in with sources, plugin presets, and routing, open Presets -> "
     "Save Current Setup as Preset... to recall that full chain anytime."},
    {"Buffer Size & Roundtrip Latency",
     "Click the top-right RTL pill to change engine buffer size (32\u2013512 samples), match your "
     "interface sample rate (44.1\u201396 kHz), or run an active Loopback Ping impulse measurement."},
};

// Reads the literals as UTF-8. The long dash in kSteps takes three bytes, which a Latin-1 reading
// would turn into three wrong characters.
QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The "arrow.right" symbol between two pills.
class ArrowGlyph : public QWidget {
 public:
  ArrowGlyph() { setFixedSize(11, 12); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(grey(0.45), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // With a height of 12, y is 6: the shaft runs from (1.2, 6) to (9.6, 6) and the head joins
    // (5.8, 2.4), (9.6, 6) and (5.8, 9.6). The round pen adds 0.7 on each side, so the tip ends at
    // 10.3, inside the width of 11.
    const qreal y = height() / 2.0;
    painter.drawLine(QPointF(1.2, y), QPointF(9.6, y));
    const QPointF head[] = {{5.8, y - 3.6}, {9.6, y}, {5.8, y + 3.6}};
    painter.drawPolyline(head, 3);
  }
};

// The number of a step in a small circle.
class NumberBadge : public QWidget {
 public:
  explicit NumberBadge(QString number) : number_(std::move(number)) { setFixedSize(19, 20); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The circle starts one pixel down and ends at 20, the full height of the widget. The number
    // is centred in the same rectangle, so the two move together.
    const QRectF circle(0, 1, 19, 19);
    // Without an outline pen the disc is fill only. The pen has to be set again below, because
    // drawText() draws with it.
    painter.setPen(Qt::NoPen);
    painter.setBrush(white(0.12));
    painter.drawEllipse(circle);
    painter.setFont(studioMonoFont(10.5, QFont::DemiBold));
    painter.setPen(grey(0.9));
    painter.drawText(circle, Qt::AlignCenter, number_);
  }

 private:
  QString number_;
};

// The constructor creates and connects the button; adding it to row makes bar its parent. It must
// not be null, since it is added without a test.
QWidget* headerBar(QPushButton* done) {
  auto* bar = new Band(StudioTheme::chromeBg, 0);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(18, 13, 18, 13);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(label(QStringLiteral("How to Use Tandrel"), studioFont(16, QFont::Bold), Qt::white));
  titles->addWidget(label(text("Tandrel by Velmora Audio \u2022 Signal routing, plugin processing & "
                               "CoreAudio virtual devices"),
                          studioFont(11.5), grey(0.62)));
  row->addLayout(titles);
  row->addStretch(1);
  row->addWidget(done);
  return bar;
}

QWidget* signalPill(const QString& title, const QColor& colour) {
  auto* pill = panel(6, white(0.06), white(0.1), 0.8);
  auto* row = new QHBoxLayout(pill);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(5);
  QColor dot = colour;
  dot.setAlphaF(0.85f);
  row->addWidget(new DotView(5.5, dot), 0, Qt::AlignVCenter);
  row->addWidget(label(title, studioFont(10.5, QFont::Medium), grey(0.9)), 0, Qt::AlignVCenter);
  // Keeps the pill at its size hint, so spare width goes to the stretch at the end of the chain.
  pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return pill;
}

QWidget* guideStep(const QString& number, const QString& title, const QString& detail) {
  auto* step = new QWidget;
  auto* row = new QHBoxLayout(step);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(9);
  // Aligned to the top so that the badge stays beside the title when the detail wraps over several
  // lines.
  row->addWidget(new NumberBadge(number), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(label(title, studioFont(12, QFont::DemiBold), Qt::white, true));
  texts->addWidget(label(detail, studioFont(11.2), grey(0.76), true));
  // The texts take the width the badge leaves: 740 less 36 for the content margins, 30 for the
  // recipe margins, 19 for the badge and 9 for the gap is 646, before borders and a scroll bar.
  row->addLayout(texts, 1);
  return step;
}

// The accent colours the dot before the title and nothing else. The items are turned into labels
// during the call, so the span is not kept.
QWidget* guideCard(const QString& title, const QColor& accent, std::span<const Entry> items) {
  auto* card = panel(10, StudioTheme::cardBg, white(0.08), 1);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(10);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(7);
  QColor dot = accent;
  dot.setAlphaF(0.85f);
  titleRow->addWidget(new DotView(6, dot), 0, Qt::AlignVCenter);
  titleRow->addWidget(label(title, studioFont(13.5, QFont::DemiBold), Qt::white), 0, Qt::AlignVCenter);
  titleRow->addStretch(1);
  column->addLayout(titleRow);
  for (const Entry& item : items) {
    // An inner column for each entry keeps title and detail 2 pixels apart, while the entries stay
    // 10 apart in the outer column.
    auto* entry = new QVBoxLayout;
    entry->setSpacing(2);
    entry->addWidget(label(text(item.title), studioFont(11.5, QFont::DemiBold), grey(0.92), true));
    entry->addWidget(label(text(item.detail), studioFont(11.2), grey(0.68), true));
    column->addLayout(entry);
  }
  return card;
}

}  // namespace

HowToGuideView::HowToGuideView(OpenPreset onOpenPreset, QWidget* parent)
    : QDialog(parent), onOpenPreset_(std::move(onOpenPreset)) {
  setWindowTitle(QStringLiteral("How to Use Tandrel"));
  setFixedSize(740, 650);
  applySheetLook(this, StudioTheme::canvasBg);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  done_ = prominentButton(QStringLiteral("Done"), StudioTheme::sourceAccent);
  // Rejected marks a plain close; launch() finishes with Accepted.
  connect(done_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  stack->addWidget(headerBar(done_));
  stack->addWidget(new Band(black(0.6), 1));

  auto* recipe = panel(10, StudioTheme::cardBg, white(0.1), 1);
  auto* recipeColumn = new QVBoxLayout(recipe);
  recipeColumn->setContentsMargins(15, 15, 15, 15);
  recipeColumn->setSpacing(12);
  recipeColumn->addWidget(label(QStringLiteral("How to EQ Your Microphone for Teams / Zoom"),
                                studioFont(15.5, QFont::DemiBold), Qt::white, true));

  auto* chain = new QHBoxLayout;
  chain->setContentsMargins(0, 2, 0, 2);
  chain->setSpacing(6);
  // The numbers here are part of the text, unlike those of the steps, so a change of order means
  // editing them by hand.
  const std::pair<const char*, QColor> pills[] = {
      {"1. Mic Input", StudioTheme::sourceAccent},
      {"2. EQ / Dynamics Plugin", StudioTheme::vstAccent},
      {"3. Virtual Output Bus", StudioTheme::virtualOutAccent},
      {"4. Teams / Zoom Mic", StudioTheme::physicalOutAccent},
  };
  // An arrow goes before each pill but the first: four pills give three arrows.
  for (std::size_t i = 0; i < std::size(pills); ++i) {
    if (i > 0) chain->addWidget(new ArrowGlyph, 0, Qt::AlignVCenter);
    chain->addWidget(signalPill(text(pills[i].first), pills[i].second), 0, Qt::AlignVCenter);
  }
  chain->addStretch(1);
  recipeColumn->addLayout(chain);

  auto* steps = new QVBoxLayout;
  steps->setSpacing(8);
  int number = 1;
  for (const Entry& step : kSteps) {
    steps->addWidget(guideStep(QString::number(number++), text(step.title), text(step.detail)));
  }
  recipeColumn->addLayout(steps);

  // Tests the member, since the parameter has been moved from. With an empty callback the row is
  // left out and neither launch button is created.
  if (onOpenPreset_) {
    auto* launchRow = new QHBoxLayout;
    launchRow->setContentsMargins(0, 4, 0, 0);
    launchRow->setSpacing(10);
    teams_ = prominentButton(QStringLiteral("Launch Microsoft Teams Preset..."), StudioTheme::sourceAccent);
    zoom_ = borderedButton(QStringLiteral("Launch Zoom Preset..."));
    // Both buttons share launch(), so closing the guide and calling back keep one order whichever
    // preset is chosen.
    connect(teams_, &QPushButton::clicked, this, [this] { launch(PresetGuideKind::teams); });
    connect(zoom_, &QPushButton::clicked, this, [this] { launch(PresetGuideKind::zoom); });
    launchRow->addWidget(teams_);
    launchRow->addWidget(zoom_);
    launchRow->addStretch(1);
    recipeColumn->addLayout(launchRow);
  }

  auto* content = new QWidget;
  auto* cards = new QVBoxLayout(content);
  cards->setContentsMargins(18, 18, 18, 18);
  cards->setSpacing(16);
  cards->addWidget(recipe);
  cards->addWidget(guideCard(QStringLiteral("Wiring, Duplication, & Plugin Channel Scaling"),
                             StudioTheme::vstAccent, kWiringTips));
  cards->addWidget(guideCard(QStringLiteral("Capturing App Audio & Virtual vs Physical Outputs"),
                             StudioTheme::virtualOutAccent, kCaptureTips));
  cards->addWidget(guideCard(QStringLiteral("Presets, Latency Pill, & Performance"),
                             StudioTheme::physicalOutAccent, kPresetTips));
  cards->addStretch(1);
  // Only this part scrolls. The header with the Done button stays in view above it, and the
  // stretch of 1 gives it the rest of the 650 pixels of height.
  stack->addWidget(scrollArea(content, StudioTheme::canvasBg), 1);
}

void HowToGuideView::launch(PresetGuideKind kind) {
  // Closed first, so a presenter that opens the wizard finds the guide gone.
  done(QDialog::Accepted);
  if (onOpenPreset_) onOpenPreset_(kind);
}

}  // namespace tandrel
