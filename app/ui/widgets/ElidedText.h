// Text fitted to the room a control gives it: whole when it fits, else
// shortened with "…" in place of what it lost, never cut through a letter.
#pragma once

#include <QFontMetricsF>
#include <QString>

namespace tandrel {

// `text` fitted to `room` logical pixels in the font of `metrics`, shortened
// where `mode` says (its end for Qt::ElideRight, its middle for
// Qt::ElideMiddle). The last `keptEnd` characters (a detail after a name,
// such as " (2 ch)") stay whole while only what comes before them gives way;
// when not even they and "…" fit, the whole text is shortened.
QString elideToWidth(const QFontMetricsF& metrics, const QString& text, double room,
                     Qt::TextElideMode mode = Qt::ElideRight, qsizetype keptEnd = 0);

}  // namespace tandrel
