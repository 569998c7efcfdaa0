// Pieces the node cards share: the header row, the card's name, the remove
// button, the texts of channel labels and volume percentages, the row-count
// guard, a row's part by index and the jacks' highlight.
#pragma once

#include <QHBoxLayout>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "viewmodel/JackEndpoint.h"
#include "widgets/StudioControls.h"

namespace tandrel {

// The most channel rows a card draws. A document edited by hand may hold
// any channel count; a card draws between 0 and this many rows.
constexpr int kMaxCardRows = 32;
int cardRowCount(std::int64_t channels);

// round(min(volume, 1) × 100) with halves away from zero, and "%".
QString volumePercentText(float volume);

// A header strip's row: margins 10 horizontally and 8 vertically.
QHBoxLayout* makeHeaderLayout(QWidget* header, int spacing);

// A card's name in its header: 12.5-point medium, near white, elided.
StudioText* makeCardName(QWidget* parent);

// The "xmark" remove button of a header.
StudioButton* makeRemoveButton(const QString& tooltip, QFont::Weight weight, const QColor& colour,
                               QWidget* parent);

// A full-width 1-point rule (painted by the card as a band).
QWidget* makeDivider(QWidget* parent);

class JackPortView;

// The part `part` of row `index`, or nullptr outside the rows.
template <typename Row, typename Part>
Part* cardRowPart(const std::vector<Row>& rows, int index, Part* Row::*part) {
  return index >= 0 && index < int(rows.size()) ? rows[std::size_t(index)].*part : nullptr;
}

// Lights `jack` (when there is one) while the wire being drawn starts at it.
void highlightIfWireStart(JackPortView* jack, const std::optional<JackEndpoint>& pending);

}  // namespace tandrel
