#include "widgets/ElidedText.h"

#include <algorithm>

namespace tandrel {

QString elideToWidth(const QFontMetricsF& metrics, const QString& text, double room, Qt::TextElideMode mode,
                     qsizetype keptEnd) {
  if (metrics.horizontalAdvance(text) <= room) return text;
  keptEnd = std::clamp<qsizetype>(keptEnd, 0, text.size());
  if (keptEnd > 0 && keptEnd < text.size()) {
    const QString end = text.right(keptEnd);
    const QString head = text.chopped(keptEnd);
    const double ellipsis = metrics.horizontalAdvance(QString(QChar(0x2026)));
    // The joined text can come out a fraction wider than its two parts
    // (kerning across the join): give the head a pixel less until it fits.
    for (double headRoom = room - metrics.horizontalAdvance(end); headRoom >= ellipsis; headRoom -= 1) {
      const QString joined = metrics.elidedText(head, mode, headRoom) + end;
      if (metrics.horizontalAdvance(joined) <= room) return joined;
    }
  }
  return metrics.elidedText(text, mode, std::max(0.0, room));
}

}  // namespace tandrel
