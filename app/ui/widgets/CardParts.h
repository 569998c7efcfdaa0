// Pieces the node cards share: the header row, the remove button, the texts
// of channel labels and volume percentages, and the row-count guard.
#pragma once

#include <QHBoxLayout>
#include <QString>
#include <QWidget>
#include <cstdint>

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

// The "xmark" remove button of a header.
StudioButton* makeRemoveButton(const QString& tooltip, QFont::Weight weight, const QColor& colour,
                               QWidget* parent);

// A full-width 1-point rule (painted by the card as a band).
QWidget* makeDivider(QWidget* parent);

}  // namespace tandrel
