#include "widgets/StudioFonts.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <vector>

namespace tandrel {
namespace {

const char* const kSystemFamily = "Inter";
const char* const kMonoFamily = "JetBrains Mono";

struct LoadedFonts {
  bool system = false;
  bool mono = false;
};

bool addFolder(const QString& folder, const QStringList& files) {
  bool any = false;
  for (const QString& file : files) {
    const QString path = QDir(folder).filePath(file);
    if (QFontDatabase::addApplicationFont(path) >= 0) any = true;
  }
  return any;
}

LoadedFonts& loadedFonts() {
  static LoadedFonts fonts = [] {
    LoadedFonts f;
    f.system = addFolder(QStringLiteral(TANDREL_INTER_FONT_DIR),
                         {"Inter-Regular.otf", "Inter-Medium.otf", "Inter-SemiBold.otf", "Inter-Bold.otf"});
    f.mono = addFolder(QStringLiteral(TANDREL_MONO_FONT_DIR),
                       {"JetBrainsMono-Regular.ttf", "JetBrainsMono-Medium.ttf", "JetBrainsMono-SemiBold.ttf",
                        "JetBrainsMono-Bold.ttf"});
    return f;
  }();
  return fonts;
}

// Point size that renders `px` logical pixels on the primary screen.
qreal pointSizeForPixels(qreal px) {
  qreal dpi = 96.0;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    if (screen->logicalDotsPerInchY() > 0) dpi = screen->logicalDotsPerInchY();
  }
  return px * 72.0 / dpi;
}

QFont makeFont(const char* family, qreal px, QFont::Weight weight) {
  // One font per family, size and weight, handed out as copies: copies
  // share the font's resolved engine, so measuring or drawing with a font
  // asked for before finds it at once instead of matching it again.
  struct Key {
    const char* family;
    qreal pointSize;
    int weight;
    bool operator==(const Key&) const = default;
  };
  struct Made {
    Key key;
    QFont font;
  };
  // Kept for the life of the process (fonts may be asked for until the
  // very end), not destroyed after the application object.
  static auto& made = *new std::vector<Made>;
  const Key key{family, pointSizeForPixels(px), int(weight)};
  for (const Made& m : made) {
    if (m.key == key) return m.font;
  }
  QFont font{QString::fromLatin1(family)};
  font.setPointSizeF(key.pointSize);
  font.setWeight(weight);
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setKerning(true);
  // Texts are drawn as typed: without shaping, the typefaces' contextual
  // alternates and ligatures (which turn "->" into an arrow) stay off. The
  // application's default font carries this to every widget. (Setting the
  // style hint resets the strategy, hence the strategy comes last.)
  if (family == kMonoFamily) font.setStyleHint(QFont::Monospace);
  font.setStyleStrategy(QFont::PreferNoShaping);
  if (made.size() > 256) made.clear();
  made.push_back({key, font});
  return font;
}

}  // namespace

bool loadStudioFonts() {
  const LoadedFonts& fonts = loadedFonts();
  if (fonts.system) QGuiApplication::setFont(studioFont(13));
  return fonts.system && fonts.mono;
}

QFont studioFont(qreal px, QFont::Weight weight) { return makeFont(kSystemFamily, px, weight); }

QFont studioMonoFont(qreal px, QFont::Weight weight) { return makeFont(kMonoFamily, px, weight); }

}  // namespace tandrel
