/*
 * Small builders and helpers for the node cards: most create a child widget or layout with the
 * shared look and leave its placing to the caller, the rest turn model values into what a card
 * shows.
 */
#include "widgets/CardParts.h"

#include <algorithm>
#include <cmath>

#include "widgets/JackPortView.h"
#include "widgets/StudioFonts.h"

namespace tandrel {

// Clamped before narrowing, so a huge 64-bit count becomes the maximum instead of wrapping.
int cardRowCount(std::int64_t channels) { return int(std::clamp<std::int64_t>(channels, 0, kMaxCardRows)); }

QString volumePercentText(float volume) {
  const double shown = std::min(double(volume), 1.0);
  // A NaN passes through std::min and is shown as 0%. There is no lower bound: 1.5 gives 100%,
  // -0.5 gives -50%.
  return QString::number(std::lround(std::isnan(shown) ? 0.0 : shown * 100.0)) + QLatin1Char('%');
}

QHBoxLayout* makeHeaderLayout(QWidget* header, int spacing) {
  auto* layout = new QHBoxLayout(header);
  layout->setContentsMargins(10, 8, 10, 8);
  layout->setSpacing(spacing);
  return layout;
}

StudioText* makeCardName(QWidget* parent) {
  auto* name = new StudioText({}, studioFont(12.5, QFont::Medium), grey(0.94), parent);
  name->setElided(true);
  return name;
}

StudioButton* makeRemoveButton(const QString& tooltip, QFont::Weight weight, const QColor& colour, QWidget* parent) {
  StudioButtonLook look;
  look.symbol = QStringLiteral("xmark");
  look.symbolPx = 10;
  look.symbolWeight = weight;
  look.content = colour;
  look.fixedSize = QSizeF(14, 16);
  auto* button = new StudioButton(look, parent);
  button->setToolTip(tooltip);
  return button;
}

QWidget* makeDivider(QWidget* parent) {
  auto* divider = new QWidget(parent);
  divider->setFixedHeight(1);
  return divider;
}

void highlightIfWireStart(JackPortView* jack, const std::optional<JackEndpoint>& pending) {
  // An empty `pending` turns the highlight off.
  if (jack) jack->setHighlighted(pending && pending->role == jack->role());
}

}  // namespace tandrel
