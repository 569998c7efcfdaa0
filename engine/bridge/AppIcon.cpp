// Application icons. A running application of the workspace shows the icon
// it was given; an installed desktop application is found by its desktop id
// (the bundle id + ".desktop") in the XDG application folders, and its
// "Icon" key is looked up in the freedesktop icon theme (the hicolor theme
// every theme falls back to, then the pixmaps folder).
#include "AppIcon.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hal/HalWorkspace.h"

namespace qev::bridge {
namespace {

namespace fs = std::filesystem;
constexpr int kIconSize = 64;

std::vector<std::string> splitPaths(const char* value, const char* fallback)
{
    std::vector<std::string> folders;
    std::stringstream stream(value != nullptr && value[0] != '\0' ? value : fallback);
    for (std::string folder; std::getline(stream, folder, ':');)
        if (!folder.empty()) folders.push_back(folder);
    return folders;
}

// XDG data folders, the user's first.
std::vector<std::string> dataFolders()
{
    std::vector<std::string> folders;
    const char* home = std::getenv("HOME");
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome != nullptr && dataHome[0] != '\0')
        folders.push_back(dataHome);
    else if (home != nullptr && home[0] != '\0')
        folders.push_back(std::string(home) + "/.local/share");
    for (auto& f : splitPaths(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) folders.push_back(f);
    return folders;
}

bool isFile(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The "Icon" value of the [Desktop Entry] group of the desktop file with
// this id; "" when there is none.
std::string desktopEntryIcon(const std::string& desktopID)
{
    if (desktopID.find('/') != std::string::npos || desktopID == "." || desktopID == "..") return {};
    for (const auto& folder : dataFolders()) {
        const fs::path path = fs::path(folder) / "applications" / (desktopID + ".desktop");
        if (!isFile(path)) continue;
        std::ifstream file(path);
        std::string line;
        bool inEntry = false;
        while (std::getline(file, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line.front() == '[') {
                inEntry = line == "[Desktop Entry]";
                continue;
            }
            if (!inEntry || line.rfind("Icon", 0) != 0) continue;
            std::string rest = line.substr(4);
            const auto eq = rest.find('=');
            if (eq == std::string::npos || rest.find_first_not_of(" \t") != eq) continue;  // not Icon[xx]=
            rest = rest.substr(eq + 1);
            const auto first = rest.find_first_not_of(" \t");
            return first == std::string::npos ? std::string() : rest.substr(first);
        }
        return {};  // the first desktop file with this id is the one that counts
    }
    return {};
}

// The size of an icon-theme folder named "NxN" or "NxN@S"; 0 for
// "scalable", -1 for anything else.
int folderSize(const std::string& name)
{
    if (name == "scalable") return 0;
    const auto x = name.find('x');
    if (x == std::string::npos || x == 0) return -1;
    try {
        std::size_t used = 0;
        const int size = std::stoi(name.substr(0, x), &used);
        return used == x && size > 0 ? size : -1;
    } catch (...) {
        return -1;
    }
}

// The best file of the hicolor theme for `name`: exactly 64, else the
// smallest larger size, else scalable, else the largest smaller size.
std::string themeIcon(const std::string& name)
{
    std::vector<std::string> bases;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        bases.push_back(std::string(home) + "/.icons");
    for (const auto& folder : dataFolders()) bases.push_back(folder + "/icons");
    for (const auto& base : bases) {
        const fs::path theme = fs::path(base) / "hicolor";
        std::error_code ec;
        if (!fs::is_directory(theme, ec)) continue;
        std::string best;
        long bestRank = -1;
        for (const auto& entry : fs::directory_iterator(theme, ec)) {
            const int size = folderSize(entry.path().filename().string());
            if (size < 0) continue;
            for (const char* extension : {".png", ".svg", ".xpm"}) {
                const fs::path file = entry.path() / "apps" / (name + extension);
                if (!isFile(file)) continue;
                // Higher rank is better.
                long rank = 0;
                if (size == kIconSize)
                    rank = 4'000'000;
                else if (size > kIconSize)
                    rank = 3'000'000 - size;
                else if (size == 0)
                    rank = 2'000'000;
                else
                    rank = 1'000'000 + size;
                if (rank > bestRank) {
                    bestRank = rank;
                    best = file.string();
                }
            }
        }
        if (!best.empty()) return best;
    }
    for (const char* extension : {".png", ".svg", ".xpm"}) {
        const fs::path file = fs::path("/usr/share/pixmaps") / (name + extension);
        if (isFile(file)) return file.string();
    }
    return {};
}

std::string resolveIcon(const std::string& icon)
{
    if (icon.empty()) return {};
    if (icon.front() == '/') return isFile(icon) ? icon : std::string();
    if (icon.find('/') != std::string::npos) return {};
    return themeIcon(icon);
}

// The image file drawn into the whole 64 x 64 square (copy compositing),
// encoded as PNG; empty when it cannot be read.
std::optional<std::vector<std::uint8_t>> renderPNG(const std::string& path)
{
    if (path.empty()) return std::nullopt;
    QImage canvas(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    const QString file = QString::fromStdString(path);
    if (file.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive) ||
        file.endsWith(QLatin1String(".svgz"), Qt::CaseInsensitive)) {
        QSvgRenderer renderer(file);
        if (!renderer.isValid()) return std::nullopt;
        QPainter painter(&canvas);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        renderer.render(&painter, QRectF(0, 0, kIconSize, kIconSize));
    } else {
        QImage source(file);
        if (source.isNull()) return std::nullopt;
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QRectF(0, 0, kIconSize, kIconSize), source, QRectF(source.rect()));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!canvas.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG") || bytes.isEmpty()) return std::nullopt;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AppIconPNG(const std::string& bundleID)
{
    if (bundleID.empty()) return std::nullopt;
    for (const auto& application : HalWorkspaceRunningApplications()) {
        if (application.bundleIdentifier != bundleID) continue;
        if (auto png = renderPNG(application.iconPath)) return png;
        break;  // only the first running application with this id
    }
    return renderPNG(resolveIcon(desktopEntryIcon(bundleID)));
}

}  // namespace qev::bridge
