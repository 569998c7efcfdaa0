// Application icons: a running application's own icon, an installed
// application's icon through its desktop entry and the icon theme, and no
// result when nothing is found. Always 64 x 64 PNG.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "QEVAudioEngineBridge.h"
#include "hal/HalTesting.h"

namespace {

namespace fs = std::filesystem;

// Points the icon lookup at a private set of folders, so that applications and themes installed on
// the machine do not decide a result. The test images are single colours, and the colour at the
// centre of an icon tells which file it came from.
class AppIcons : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/qev-icons-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
            const char* value = std::getenv(name);
            // An unset variable is kept apart from an empty one, as TearDown has to unset the
            // first and set the second.
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", (root / "home").c_str(), 1);
        // When unset, this falls back to .local/share under HOME by the XDG base directory rules,
        // which is inside root now.
        unsetenv("XDG_DATA_HOME");
        setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
    }
    void TearDown() override
    {
        HalTestProcessExitAll();
        for (const auto& [name, value] : saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    static void WriteImage(const fs::path& path, int size, QColor color)
    {
        fs::create_directories(path.parent_path());
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(color);
        ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
    }

    void WriteDesktopEntry(const std::string& id, const std::string& body)
    {
        fs::create_directories(root / "share" / "applications");
        std::ofstream(root / "share" / "applications" / (id + ".desktop")) << body;
    }

    static pid_t Launch(const std::string& bundleID, const std::string& iconPath)
    {
        HalTestProcessSpec spec;
        spec.bundleID = bundleID;
        spec.name = "App";
        spec.activationPolicy = kHalActivationPolicyRegular;
        spec.iconPath = iconPath;
        pid_t pid = 0;
        EXPECT_EQ(HalTestProcessLaunch(spec, &pid), kHalNoError);
        return pid;
    }

    // The icon decoded: 64 x 64, and its centre colour.
    static QColor Centre(const std::optional<std::vector<uint8_t>>& png)
    {
        if (!png) {
            ADD_FAILURE() << "no icon";
            // The default QColor returned here is invalid and equals no real colour, so the
            // caller's comparison fails too.
            return {};
        }
        QImage image;
        EXPECT_TRUE(image.loadFromData(png->data(), int(png->size()), "PNG"));
        EXPECT_EQ(image.width(), 64);
        EXPECT_EQ(image.height(), 64);
        // One flat colour survives scaling in either direction, so 16, 48 and 256 pixel sources
        // can all be recognised by this one pixel.
        return image.pixelColor(32, 32);
    }

    fs::path root;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    QEVAudioEngineBridge bridge;
};

TEST_F(AppIcons, NothingFoundGivesNoIcon)
{
    EXPECT_FALSE(bridge.iconPNGForBundleID("").has_value());
    EXPECT_FALSE(bridge.iconPNGForBundleID("org.example.Unknown").has_value());
    // The only Icon key is a translated one, and that does not count. The next entry has a plain
    // Icon key, but no theme file of that name exists.
    WriteDesktopEntry("org.example.NoIcon", "[Desktop Entry]\nName=No Icon\nIcon[de]=missing\n");
    EXPECT_FALSE(bridge.iconPNGForBundleID("org.example.NoIcon").has_value());
    WriteDesktopEntry("org.example.Gone", "[Desktop Entry]\nIcon=org.example.Gone\n");
    EXPECT_FALSE(bridge.iconPNGForBundleID("org.example.Gone").has_value());
    // Running, but its icon file does not exist and there is no desktop entry to fall back on.
    Launch("org.example.Blank", (root / "missing.png").string());
    EXPECT_FALSE(bridge.iconPNGForBundleID("org.example.Blank").has_value());
    EXPECT_FALSE(bridge.iconPNGForBundleID("../../etc/passwd").has_value());
}

TEST_F(AppIcons, RunningApplicationShowsItsOwnIcon)
{
    WriteImage(root / "red.png", 16, Qt::red);
    WriteImage(root / "blue.png", 16, Qt::blue);
    Launch("org.example.Player", (root / "red.png").string());
    Launch("org.example.Player", (root / "blue.png").string());  // only the first counts
    EXPECT_EQ(Centre(bridge.iconPNGForBundleID("org.example.Player")), QColor(Qt::red));
}

TEST_F(AppIcons, InstalledApplicationFromItsDesktopEntryAndTheIconTheme)
{
    const fs::path hicolor = root / "share" / "icons" / "hicolor";
    // Three sizes, none of them 64, each in its own colour: green shows that 128 was picked, not
    // 32, which would have to be enlarged, nor 256, which is larger than needed.
    WriteImage(hicolor / "32x32" / "apps" / "org.example.Editor.png", 32, Qt::blue);
    WriteImage(hicolor / "256x256" / "apps" / "org.example.Editor.png", 256, Qt::red);
    WriteImage(hicolor / "128x128" / "apps" / "org.example.Editor.png", 128, Qt::green);
    // An Icon key in another group and a translated one come before the right line, and both name
    // an icon that does not exist. The right line has spaces around its equals sign, which must
    // not become part of the name.
    WriteDesktopEntry("org.example.Editor",
                      "[Other Group]\nIcon=wrong\n[Desktop Entry]\nName=Editor\nIcon[fr]=wrong\nIcon = org.example.Editor\n");
    // Not running: the smallest theme size above 64 is drawn down to 64.
    EXPECT_EQ(Centre(bridge.iconPNGForBundleID("org.example.Editor")), QColor(Qt::green));
    // Added after a first lookup through the same bridge, so an answer kept from that lookup would
    // still be green and fail the next check.
    WriteImage(hicolor / "64x64" / "apps" / "org.example.Editor.png", 64, Qt::yellow);
    EXPECT_EQ(Centre(bridge.iconPNGForBundleID("org.example.Editor")), QColor(Qt::yellow));
    // Running without an icon of its own: the installed icon.
    Launch("org.example.Editor", "");
    EXPECT_EQ(Centre(bridge.iconPNGForBundleID("org.example.Editor")), QColor(Qt::yellow));

    // A scalable icon, and an absolute icon path.
    fs::create_directories(hicolor / "scalable" / "apps");
    std::ofstream(hicolor / "scalable" / "apps" / "org.example.Vector.svg")
        << R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" fill="#0000ff"/></svg>)";
    WriteDesktopEntry("org.example.Vector", "[Desktop Entry]\nIcon=org.example.Vector\n");
    EXPECT_EQ(Centre(bridge.iconPNGForBundleID("org.example.Vector")), QColor(Qt::blue));
    // An absolute path names the file without the theme; the 48 pixel image must also come out
    // enlarged to 64.
    WriteImage(root / "abs.png", 48, Qt::magenta);
    WriteDesktopEntry("org.example.Absolute", "[Desktop Entry]\nIcon=" + (root / "abs.png").string() + "\n");
    EXPECT_EQ(Centre(bridge.iconPNGForBundleID("org.example.Absolute")), QColor(Qt::magenta));
}

}  // namespace
