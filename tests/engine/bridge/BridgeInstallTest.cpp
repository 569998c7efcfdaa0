// Driver installation and removal in a temporary root: the osascript
// stand-in runs the administrator script (directly, as the tests run as
// root, or through a test elevation command), the audio server stand-in
// restarts through its control channel and loads the copied bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string_view>

#include "BundleDigest.h"
#include "ChildProcess.h"
#include "QEVAudioEngineBridge.h"
#include "hal/HalControl.h"
#include "hal/HalServer.h"

namespace {

namespace fs = std::filesystem;
using Bridge = QEVAudioEngineBridge;

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteScript(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

class DriverInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/qev-install-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
        oldCwd = fs::current_path();
        fs::current_path(root);  // where a command smuggled into the script would leave its mark
        settings.osascriptPath = TANDREL_TEST_OSASCRIPT;
        settings.resourcesFolder = (root / "App" / "Resources").string();
        settings.applicationFolder = (root / "App").string();
        settings.pollCount = 350;  // the same wait in finer steps
        settings.pollInterval = std::chrono::milliseconds(10);
        unsetenv("TANDREL_ELEVATION_COMMAND");
    }

    void TearDown() override
    {
        unsetenv("TANDREL_ELEVATION_COMMAND");
        if (HalServerIsRunning()) HalServerStop();
        fs::current_path(oldCwd);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The audio server, with its plug-in folder (the install location) in
    // the temporary root.
    void StartServer(const std::string& plugInFolderName = "Library/Audio/Plug-Ins/HAL")
    {
        plugIns = root / plugInFolderName;
        const std::string plugInFolder = plugIns.string();
        const std::string storage = (root / "storage").string();
        HalServerSettings s;
        HalServerSettingsInit(&s);
        s.plugInFolder = plugInFolder.c_str();
        s.storageFolder = storage.c_str();
        s.clockMode = kHalClockStepped;
        s.realTimePriority = false;
        ASSERT_EQ(HalServerStart(&s), kHalNoError);
    }

    static void CopyBuiltDriver(const fs::path& folder)
    {
        fs::create_directories(folder);
        fs::copy(QEV_DRIVER_BUNDLE_DIR, folder / Bridge::kDriverBundleName, fs::copy_options::recursive);
    }

    fs::path Installed() const { return plugIns / Bridge::kDriverBundleName; }

    fs::path root, oldCwd, plugIns;
    QEVDriverInstallSettings settings;
};

TEST_F(DriverInstall, InstallLoadsTheDriverAndRemovalTakesItAway)
{
    StartServer();
    CopyBuiltDriver(settings.resourcesFolder);
    Bridge bridge(settings);
    EXPECT_EQ(bridge.installFolder(), plugIns.string());
    EXPECT_FALSE(bridge.isVirtualDriverLoaded());
    EXPECT_EQ(bridge.virtualDriverVersion(), "");
    const unsigned long requests = HalControlRestartRequests();

    std::string error;
    EXPECT_TRUE(bridge.installBundledDriver(&error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(HalControlRestartRequests(), requests + 1);
    EXPECT_TRUE(bridge.isVirtualDriverLoaded());
    EXPECT_EQ(bridge.virtualDriverVersion(), "1.0.0");
    EXPECT_EQ(qev::bridge::BundleDigest(Installed().string()), qev::bridge::BundleDigest(QEV_DRIVER_BUNDLE_DIR));
    struct stat info {};
    ASSERT_EQ(stat(Installed().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);  // "root:wheel" is the root group here
    // The driver's devices are there for the engine's reports.
    EXPECT_NE(bridge.enumerateAudioDevicesJSON().find("\"isVirtualDriver\":true"), std::string::npos);

    // Installing over an installed driver replaces it.
    EXPECT_TRUE(bridge.installBundledDriver(&error)) << error;

    EXPECT_TRUE(bridge.uninstallDriver(&error)) << error;
    EXPECT_FALSE(fs::exists(Installed()));
    EXPECT_FALSE(bridge.isVirtualDriverLoaded());
    EXPECT_EQ(bridge.virtualDriverVersion(), "");
    // Removal with nothing installed succeeds; so does a call without an
    // error slot.
    EXPECT_TRUE(bridge.uninstallDriver(&error)) << error;
    EXPECT_TRUE(bridge.uninstallDriver(nullptr));
}

// Each path reaches the shell as one word and the script through the
// string escaping: it installs, and nothing in it runs.
TEST_F(DriverInstall, PathsWithQuotesBackslashesCommandsSpacesAndLineBreaksInstall)
{
    StartServer("Plug-Ins 'HAL' \"x\" \\ $(touch PWNED-DEST)");
    Bridge probe(settings);
    const std::string names[] = {
        "it's \"quoted\" back\\slash\\\"",
        "$(touch PWNED) `touch PWNED` ; rm -rf ..",
        "new\nline  two spaces",
        "'\\''\"\\\" $HOME \\n",
    };
    for (const auto& name : names) {
        const fs::path resources = root / name / "Resources";
        CopyBuiltDriver(resources);
        QEVDriverInstallSettings s = settings;
        s.resourcesFolder = resources.string();
        Bridge bridge(s);
        ASSERT_EQ(bridge.bundledDriverPath(), (resources / Bridge::kDriverBundleName).string());
        std::string error;
        EXPECT_TRUE(bridge.installBundledDriver(&error)) << name << ": " << error;
        EXPECT_EQ(qev::bridge::BundleDigest(Installed().string()), qev::bridge::BuiltDriverDigest()) << name;
        EXPECT_TRUE(bridge.uninstallDriver(&error)) << name << ": " << error;
        EXPECT_FALSE(fs::exists(Installed())) << name;
    }
    EXPECT_FALSE(fs::exists(root / "PWNED"));
    EXPECT_FALSE(fs::exists(root / "PWNED-DEST"));
}

TEST_F(DriverInstall, BundleBesideTheApplicationOnlyWhenItIsTheBuiltDriver)
{
    StartServer();
    ASSERT_STRNE(qev::bridge::BuiltDriverDigest(), "");
    CopyBuiltDriver(settings.applicationFolder);
    Bridge bridge(settings);
    std::string error;
    EXPECT_TRUE(bridge.installBundledDriver(&error)) << error;
    EXPECT_TRUE(bridge.isVirtualDriverLoaded());
    EXPECT_TRUE(bridge.uninstallDriver(&error)) << error;

    // Another bundle of that name beside the application is not installed:
    // the script would copy it as root for the audio server to run.
    const fs::path beside = fs::path(settings.applicationFolder) / Bridge::kDriverBundleName;
    std::ofstream(beside / "Contents" / "Info.json", std::ios::app) << " ";
    const unsigned long requests = HalControlRestartRequests();
    error.clear();
    EXPECT_FALSE(bridge.installBundledDriver(&error));
    EXPECT_EQ(error, Bridge::kErrorBundleNotFound);
    EXPECT_EQ(HalControlRestartRequests(), requests);
    EXPECT_FALSE(fs::exists(Installed()));

    // Neither place holds one: no script runs; an absent error slot is fine.
    fs::remove_all(beside);
    error.clear();
    EXPECT_FALSE(bridge.installBundledDriver(&error));
    EXPECT_EQ(error, Bridge::kErrorBundleNotFound);
    EXPECT_FALSE(bridge.installBundledDriver(nullptr));
    EXPECT_EQ(HalControlRestartRequests(), requests);
}

// A bundle of that name in the resources folder is installed only when it
// is the built driver too; another one is passed over for the one beside the
// application.
TEST_F(DriverInstall, BundleInTheResourcesOnlyWhenItIsTheBuiltDriver)
{
    StartServer();
    CopyBuiltDriver(settings.resourcesFolder);
    const fs::path inResources = fs::path(settings.resourcesFolder) / Bridge::kDriverBundleName;
    std::ofstream(inResources / "Contents" / "Info.json", std::ios::app) << " ";
    Bridge bridge(settings);
    const unsigned long requests = HalControlRestartRequests();
    std::string error;
    EXPECT_FALSE(bridge.installBundledDriver(&error));
    EXPECT_EQ(error, Bridge::kErrorBundleNotFound);
    EXPECT_EQ(HalControlRestartRequests(), requests);
    EXPECT_FALSE(fs::exists(Installed()));

    CopyBuiltDriver(settings.applicationFolder);
    EXPECT_EQ(bridge.bundledDriverPath(), settings.applicationFolder + "/" + Bridge::kDriverBundleName);
    error.clear();
    EXPECT_TRUE(bridge.installBundledDriver(&error)) << error;
    EXPECT_EQ(qev::bridge::BundleDigest(Installed().string()), qev::bridge::BuiltDriverDigest());
}

// The bundle changes after the application checked it, before the
// administrator step copies it: the bytes that step copies are checked
// again, so nothing is installed and the installed driver stays as it was.
TEST_F(DriverInstall, BundleChangedAfterTheCheckIsNotInstalled)
{
    StartServer();
    CopyBuiltDriver(settings.resourcesFolder);
    {
        Bridge bridge(settings);
        std::string error;
        ASSERT_TRUE(bridge.installBundledDriver(&error)) << error;
    }
    const fs::path source = fs::path(settings.resourcesFolder) / Bridge::kDriverBundleName;
    const std::string info = hal::ShellWord((source / "Contents" / "Info.json").string());
    CopyBuiltDriver(root / "elsewhere");
    struct Swap {
        const char* name;
        std::string command;
    } swaps[] = {
        {"a changed file", "printf ' ' >> " + info},
        {"an added file", "echo x > " + hal::ShellWord((source / "Contents" / "extra").string())},
        {"a file replaced by a link to a copy",
         "rm " + info + " && ln -s " +
             hal::ShellWord((root / "elsewhere" / Bridge::kDriverBundleName / "Contents" / "Info.json").string()) +
             " " + info},
        {"the bundle replaced by a link to a copy",
         "rm -rf " + hal::ShellWord(source.string()) + " && ln -s " +
             hal::ShellWord((root / "elsewhere" / Bridge::kDriverBundleName).string()) + " " +
             hal::ShellWord(source.string())},
    };
    for (const auto& swap : swaps) {
        fs::remove_all(source);
        CopyBuiltDriver(settings.resourcesFolder);
        QEVDriverInstallSettings s = settings;
        s.osascriptPath = (root / "osascript-swapping").string();
        WriteScript(s.osascriptPath, "#!/bin/sh\n" + swap.command + " || exit 99\nexec '" +
                                         std::string(TANDREL_TEST_OSASCRIPT) + "' \"$@\"\n");
        Bridge bridge(s);
        const unsigned long requests = HalControlRestartRequests();
        std::string error;
        EXPECT_FALSE(bridge.installBundledDriver(&error)) << swap.name;
        EXPECT_NE(error.find("is not the driver built with this application"), std::string::npos)
            << swap.name << ": " << error;
        EXPECT_EQ(HalControlRestartRequests(), requests) << swap.name;
        EXPECT_EQ(qev::bridge::BundleDigest(Installed().string()), qev::bridge::BuiltDriverDigest()) << swap.name;
        EXPECT_FALSE(fs::is_symlink(Installed())) << swap.name;
    }
}

TEST_F(DriverInstall, ResourcesFolderComesFirst)
{
    StartServer();
    CopyBuiltDriver(settings.resourcesFolder);
    CopyBuiltDriver(settings.applicationFolder);
    Bridge bridge(settings);
    EXPECT_EQ(bridge.bundledDriverPath(), settings.resourcesFolder + "/" + Bridge::kDriverBundleName);
}

TEST_F(DriverInstall, RefusedAuthorisationIsCancelledAMissingAgentIsNot)
{
    StartServer();
    CopyBuiltDriver(settings.resourcesFolder);
    Bridge bridge(settings);
    // The elevation command's status for a dismissed or refused dialog, and
    // its status with no authentication agent to ask for the password: a
    // failure in the helper's words, not a cancellation.
    struct Case {
        const char* elevation;
        const char* expectedPart;
    } cases[] = {
        {"exit 126", Bridge::kErrorAuthorizationCancelled},
        {"echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
         "No authentication agent found."},
        {"exit 127", "No authentication agent"},
    };
    for (const auto& c : cases) {
        WriteScript(root / "deny", std::string("#!/bin/sh\n") + c.elevation + "\n");
        setenv("TANDREL_ELEVATION_COMMAND", (root / "deny").c_str(), 1);
        for (bool install : {true, false}) {
            std::string error;
            EXPECT_FALSE(install ? bridge.installBundledDriver(&error) : bridge.uninstallDriver(&error));
            EXPECT_NE(error.find(c.expectedPart), std::string::npos) << c.elevation << ": " << error;
            if (std::string_view(c.expectedPart) != Bridge::kErrorAuthorizationCancelled) {
                EXPECT_NE(error, Bridge::kErrorAuthorizationCancelled) << c.elevation;
            }
        }
        EXPECT_FALSE(fs::exists(plugIns));
    }
    // An elevation command that grants: the script runs through it.
    WriteScript(root / "grant", "#!/bin/sh\necho granted >> \"$0.log\"\nexec \"$@\"\n");
    setenv("TANDREL_ELEVATION_COMMAND", (root / "grant").c_str(), 1);
    std::string error;
    EXPECT_TRUE(bridge.installBundledDriver(&error)) << error;
    EXPECT_EQ(ReadFile(root / "grant.log"), "granted\n");
}

TEST_F(DriverInstall, FailingStepStopsTheScriptBeforeTheRestart)
{
    StartServer();
    CopyBuiltDriver(settings.resourcesFolder);
    std::ofstream(root / "blocked") << "a file, not a folder";
    QEVDriverInstallSettings s = settings;
    s.installFolder = (root / "blocked" / "HAL").string();
    Bridge bridge(s);
    const unsigned long requests = HalControlRestartRequests();
    std::string error;
    EXPECT_FALSE(bridge.installBundledDriver(&error));
    EXPECT_NE(error.find("mkdir"), std::string::npos) << error;
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
    EXPECT_EQ(HalControlRestartRequests(), requests);
}

// The restart step's failure is ignored by the script; the driver loaded
// before the script must not count as the installed one.
TEST_F(DriverInstall, DriverLoadedBeforeTheScriptDoesNotCountAsInstalled)
{
    StartServer();
    CopyBuiltDriver(settings.resourcesFolder);
    {
        Bridge bridge(settings);
        std::string error;
        ASSERT_TRUE(bridge.installBundledDriver(&error)) << error;
    }
    // A helper that cannot reach the audio server: "killall coreaudiod"
    // fails and the old driver instance stays loaded.
    WriteScript(root / "osascript-unreachable",
                std::string("#!/bin/sh\nunset TANDREL_HAL_CONTROL\nexec '") + TANDREL_TEST_OSASCRIPT + "' \"$@\"\n");
    QEVDriverInstallSettings s = settings;
    s.osascriptPath = (root / "osascript-unreachable").string();
    s.pollCount = 3;
    s.pollInterval = std::chrono::milliseconds(10);
    Bridge bridge(s);
    std::string error;
    EXPECT_FALSE(bridge.installBundledDriver(&error));
    EXPECT_EQ(error, Bridge::kErrorInstallTimeout);
    EXPECT_TRUE(bridge.isVirtualDriverLoaded());

    error.clear();
    EXPECT_FALSE(bridge.uninstallDriver(&error));
    EXPECT_EQ(error, Bridge::kErrorUninstallTimeout);
    EXPECT_FALSE(fs::exists(Installed()));
}

// The helper asks for the password to run itself as root: one that another
// user could have replaced is not even started, and the error says why. One
// named through a link runs by the path the check resolved.
TEST_F(DriverInstall, HelperAnotherUserCouldChangeIsNotRun)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs to hand a folder to another user";
    StartServer();
    CopyBuiltDriver(settings.resourcesFolder);
    WriteScript(root / "grant", "#!/bin/sh\necho granted >> \"$0.log\"\nexec \"$@\"\n");
    setenv("TANDREL_ELEVATION_COMMAND", (root / "grant").c_str(), 1);
    const std::string helper = "#!/bin/sh\nprintf '%s\\n' \"$0\" >> " + hal::ShellWord((root / "helper.log").string()) +
                               "\nexec '" + TANDREL_TEST_OSASCRIPT + "' \"$@\"\n";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* why;
    } cases[] = {
        {"a folder anyone can write", 0777, 0, "/helpers0 is writable by others)."},
        {"a folder another user owns", 0755, 65534, "/helpers1 belongs to user 65534)."},
    };
    int i = 0;
    for (const auto& c : cases) {
        const fs::path folder = root / ("helpers" + std::to_string(i++));
        fs::create_directories(folder);
        WriteScript(folder / "osascript", helper);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
        QEVDriverInstallSettings s = settings;
        s.osascriptPath = (folder / "osascript").string();
        Bridge bridge(s);
        const unsigned long requests = HalControlRestartRequests();
        std::string error;
        EXPECT_FALSE(bridge.installBundledDriver(&error)) << c.name;
        EXPECT_EQ(error.rfind(std::string(Bridge::kErrorHelperUntrusted) + "another user could change " +
                                  s.osascriptPath + " (",
                              0),
                  0u)
            << c.name << ": " << error;
        EXPECT_EQ(error.substr(error.size() - std::string(c.why).size()), c.why) << c.name << ": " << error;
        EXPECT_FALSE(bridge.uninstallDriver(&error)) << c.name;
        EXPECT_FALSE(fs::exists(root / "helper.log")) << c.name;
        EXPECT_FALSE(fs::exists(root / "grant.log")) << c.name;
        EXPECT_EQ(HalControlRestartRequests(), requests) << c.name;
        EXPECT_FALSE(fs::exists(Installed())) << c.name;
    }

    const fs::path safe = root / "helpers-safe" / "osascript", shared = root / "helpers0" / "link";
    fs::create_directories(safe.parent_path());
    WriteScript(safe, helper);
    fs::create_symlink(safe, shared);
    QEVDriverInstallSettings s = settings;
    s.osascriptPath = shared.string();
    Bridge bridge(s);
    std::string error;
    EXPECT_TRUE(bridge.installBundledDriver(&error)) << error;
    EXPECT_EQ(ReadFile(root / "helper.log"), safe.string() + "\n");
}

// The administrator step's digest needs only what every system has: with no
// shasum it installs the unchanged driver; a tool it needs that is missing is
// named, not taken for a changed driver.
TEST_F(DriverInstall, DriverCheckNeedsNoShasumAndNamesAMissingTool)
{
    StartServer();
    CopyBuiltDriver(settings.resourcesFolder);
    Bridge bridge(settings);
    for (const std::string missing : {"shasum", "sha256sum"}) {
        // The system's tools but one, and an elevation command that gives
        // the administrator step that PATH.
        const fs::path tools = root / ("without-" + missing);
        fs::create_directories(tools);
        for (const char* folder : {"/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                const fs::path link = tools / entry.path().filename();
                if (entry.path().filename() != missing && !fs::exists(fs::symlink_status(link)))
                    fs::create_symlink(entry.path(), link);
            }
        }
        const fs::path elevation = root / ("elevate-" + missing);
        WriteScript(elevation, "#!/bin/sh\nPATH=" + hal::ShellWord(tools.string()) + " exec \"$@\"\n");
        setenv("TANDREL_ELEVATION_COMMAND", elevation.c_str(), 1);
        const unsigned long requests = HalControlRestartRequests();
        std::string error;
        const bool installed = bridge.installBundledDriver(&error);
        if (missing == "shasum") {
            EXPECT_TRUE(installed) << error;
            EXPECT_EQ(qev::bridge::BundleDigest(Installed().string()), qev::bridge::BuiltDriverDigest());
            EXPECT_TRUE(bridge.uninstallDriver(&error)) << error;
        } else {
            EXPECT_FALSE(installed);
            EXPECT_NE(error.find("The driver cannot be checked: the tool sha256sum is not installed."),
                      std::string::npos)
                << error;
            EXPECT_EQ(error.find("is not the driver"), std::string::npos) << error;
            EXPECT_EQ(HalControlRestartRequests(), requests);
            EXPECT_FALSE(fs::exists(Installed()));
        }
    }
}

class AdminScript : public DriverInstall {};

TEST_F(AdminScript, RunsTheScriptExactlyAndReportsItsError)
{
    Bridge bridge(settings);
    std::string error;
    const std::string script = "printf '%s|' \"q\\\"d\" 'back\\slash' \"$(printf 'x\\ty')\" > out && printf 'end' >> out";
    EXPECT_TRUE(bridge.runAdminShellScript(script, &error)) << error;
    EXPECT_EQ(ReadFile(root / "out"), "q\"d|back\\slash|x\ty|end");
    EXPECT_EQ(error, "");

    const std::string failing = "echo '  went wrong  ' >&2; exit 3";
    EXPECT_FALSE(bridge.runAdminShellScript(failing, &error));
    const auto sourceSize = std::string("do shell script \"\" with administrator privileges").size() + failing.size();
    EXPECT_EQ(error, "0:" + std::to_string(sourceSize) + ": execution error: went wrong (3)");
    EXPECT_FALSE(bridge.runAdminShellScript("exit 4", nullptr));
}

TEST_F(AdminScript, HelperErrorsBecomeTheirTexts)
{
    struct Case {
        const char* helper;  // body of the helper script, "" for a missing helper
        const char* expected;
    } cases[] = {
        {"", "No such file or directory"},
        {"cat >/dev/null; echo 'execution error: User canceled. (-128)' >&2; exit 1",
         Bridge::kErrorAuthorizationCancelled},
        {"cat >/dev/null; echo 'user CANCELED it' >&2; exit 1", Bridge::kErrorAuthorizationCancelled},
        {"cat >/dev/null; exit 1", Bridge::kErrorAuthorizationFailed},
        {"cat >/dev/null; printf '\\n  something else  \\r\\n' >&2; exit 1", "something else"},
        {"cat >/dev/null; kill -9 $$", Bridge::kErrorAuthorizationFailed},
    };
    int i = 0;
    for (const auto& c : cases) {
        QEVDriverInstallSettings s = settings;
        s.osascriptPath = (root / ("helper" + std::to_string(i++))).string();
        if (c.helper[0] != '\0') WriteScript(s.osascriptPath, std::string("#!/bin/sh\n") + c.helper + "\n");
        Bridge bridge(s);
        std::string error;
        EXPECT_FALSE(bridge.runAdminShellScript("true", &error)) << c.helper;
        EXPECT_EQ(error, c.expected) << c.helper;
    }
}

// A helper that fills its output pipes before it reads the script: the
// bridge drains them while it writes, so neither side waits for the other.
TEST_F(AdminScript, FullOutputPipesDoNotDeadlock)
{
    QEVDriverInstallSettings s = settings;
    s.osascriptPath = (root / "flood").string();
    WriteScript(s.osascriptPath,
                "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' o\nhead -c 300000 /dev/zero | tr '\\0' e >&2\n"
                "cat > \"$0.in\"\necho ' failed at last' >&2\nexit 2\n");
    Bridge bridge(s);
    const std::string script(400000, '#');
    auto run = std::async(std::launch::async, [&] {
        std::string error;
        const bool ok = bridge.runAdminShellScript(script, &error);
        return std::make_pair(ok, error);
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the helper and the bridge wait for each other";
        std::_Exit(1);
    }
    const auto [ok, error] = run.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.size(), 300000 + std::string(" failed at last").size());
    EXPECT_EQ(error.substr(error.size() - 14), "failed at last");
    EXPECT_EQ(ReadFile(s.osascriptPath + ".in").size(),
              std::string("do shell script \"\" with administrator privileges").size() + script.size());
}

// A helper that stops reading before it has the whole script: its own error
// when it gives one, else the write failure; the application goes on.
TEST_F(AdminScript, HelperThatStopsReadingEarly)
{
    struct Case {
        const char* helper;
        const char* expected;
    } cases[] = {
        {"exec 0<&-\nexit 0", Bridge::kErrorScriptWrite},
        {"exec 0<&-\nexit 1", Bridge::kErrorScriptWrite},
        {"echo '0:10: execution error: cannot run scripts here (5)' >&2\nexit 1",
         "0:10: execution error: cannot run scripts here (5)"},
        {"head -c 10 >/dev/null\necho 'execution error: User canceled. (-128)' >&2\nexit 1",
         Bridge::kErrorAuthorizationCancelled},
    };
    int i = 0;
    for (const auto& c : cases) {
        QEVDriverInstallSettings s = settings;
        s.osascriptPath = (root / ("early" + std::to_string(i++))).string();
        WriteScript(s.osascriptPath, std::string("#!/bin/sh\n") + c.helper + "\n");
        Bridge bridge(s);
        std::string error;
        EXPECT_FALSE(bridge.runAdminShellScript(std::string(2 << 20, '#'), &error)) << c.helper;
        EXPECT_EQ(error, c.expected) << c.helper;
    }
}

}  // namespace
