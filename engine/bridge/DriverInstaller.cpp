// Driver installation and removal: a shell script run with administrator
// rights through the osascript helper, then a wait for the audio server.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "BundleDigest.h"
#include "ChildProcess.h"
#include "CoreAudioSystem.h"
#include "QEVAudioEngineBridge.h"
#include "TrustedFile.h"
#include "hal/HalControl.h"
#include "hal/HalServer.h"

namespace {

std::string executableFolder()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, std::size_t(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool pathExists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// The text of a double-quoted AppleScript string: backslashes doubled first,
// then double quotes escaped.
std::string appleScriptEscape(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else
            escaped += c;
    }
    std::string result;
    for (char c : escaped) {
        if (c == '"')
            result += "\\\"";
        else
            result += c;
    }
    return result;
}

std::string trimmed(const std::string& text)
{
    const char* space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool containsIgnoringCase(const std::string& text, const std::string& part)
{
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

void setError(std::string* error, const std::string& text)
{
    if (error != nullptr) *error = text;
}

// Runs `step`; an exception it throws becomes the error a caller shows and a
// false result.
template <typename Step>
bool reportingExceptions(std::string* error, Step&& step)
{
    try {
        return step();
    } catch (const std::exception& e) {
        setError(error, e.what());
        return false;
    } catch (...) {
        setError(error, QEVAudioEngineBridge::kErrorAuthorizationFailed);
        return false;
    }
}

// Asks `done` after each of `count` waits of `interval`, and once more at
// the end: true as soon as it answers true.
template <typename Done>
bool pollUntil(int count, std::chrono::milliseconds interval, Done&& done)
{
    for (int poll = 0; poll < count; ++poll) {
        std::this_thread::sleep_for(interval);
        if (done()) return true;
    }
    return done();
}

// A subshell that fails, saying why, unless `bundle` (a shell word) is a
// folder of folders and regular files whose digest, computed as BundleDigest
// computes it, is `digest`. Names holding a line break are refused: the
// digest's lines could not tell them apart. The tools the digest needs are
// looked for first: a missing one would only make the digests differ.
std::string bundleCheckCommand(const std::string& bundle, const std::string& digest, const std::string& shownName)
{
    const std::string tools = "for tool in find sort cut sha256sum; do command -v \"$tool\" >/dev/null || { "
                              "printf '%s\\n' \"The driver cannot be checked: the tool $tool is not installed.\" >&2; "
                              "exit 1; }; done";
    const std::string digestOfFiles = "find . -type f | LC_ALL=C sort | while IFS= read -r f; do "
                                      "printf '%s\\n%s\\n' \"${f#./}\" \"$(sha256sum < \"$f\" | cut -d ' ' -f 1)\"; "
                                      "done | sha256sum | cut -d ' ' -f 1";
    return "(" + tools + "; test -d " + bundle + " && test ! -L " + bundle + " && test -z \"$(find " + bundle +
           " ! -type f ! -type d -o -name \"$(printf '*\\n*')\")\" && cd " + bundle + " && test \"$(" +
           digestOfFiles + ")\" = " + hal::ShellWord(digest) + " || { printf '%s\\n' " +
           hal::ShellWord(shownName + " is not the driver built with this application.") + " >&2; exit 1; })";
}

}  // namespace

std::string QEVAudioEngineBridge::installFolder() const
{
    if (!_installSettings.installFolder.empty()) return _installSettings.installFolder;
    std::string folder(HalServerCopyPlugInFolder(nullptr, 0), '\0');
    if (!folder.empty()) folder.resize(HalServerCopyPlugInFolder(folder.data(), folder.size() + 1));
    return folder.empty() ? std::string(kDefaultInstallFolder) : folder;
}

std::string QEVAudioEngineBridge::bundledDriverPath() const
{
    const std::string resources =
        _installSettings.resourcesFolder.empty() ? executableFolder() + "/Resources" : _installSettings.resourcesFolder;
    const std::string application =
        _installSettings.applicationFolder.empty() ? executableFolder() : _installSettings.applicationFolder;
    // The script copies this bundle as root and the audio server runs it:
    // only the driver built with this application qualifies, in either place.
    for (const std::string& folder : {resources, application}) {
        const std::string candidate = folder + "/" + kDriverBundleName;
        if (pathExists(candidate) && qev::bridge::IsBuiltDriverBundle(candidate)) return candidate;
    }
    return {};
}

bool QEVAudioEngineBridge::installBundledDriver(std::string* error)
{
    return reportingExceptions(error, [&] {
        const std::string source = bundledDriverPath();
        if (source.empty()) {
            setError(error, kErrorBundleNotFound);
            return false;
        }
        const std::string folder = installFolder();
        const std::string target = folder + "/" + kDriverBundleName;
        // The bundle may change after the check above: the root step first
        // copies it into a folder only root can write, checks that copy and
        // installs exactly it.
        const std::string staged = "\"$stage\"/" + hal::ShellWord(kDriverBundleName);
        const std::string script = "stage=$(mktemp -d /tmp/QEVVirodAzarov.XXXXXX)"                         //
                                   " && trap 'rm -rf \"$stage\"' EXIT"                                      //
                                   " && cp -R " + hal::ShellWord(source) + " " + staged +                  //
                                   " && " + bundleCheckCommand(staged, qev::bridge::BuiltDriverDigest(), source) +
                                   " && mkdir -p " + hal::ShellWord(folder) +                              //
                                   " && rm -rf " + hal::ShellWord(target) +                                //
                                   " && cp -R " + staged + " " + hal::ShellWord(target) +                  //
                                   " && xattr -cr " + hal::ShellWord(target) +                             //
                                   " && chown -R root:wheel " + hal::ShellWord(target) +                   //
                                   " && chmod -R 755 " + hal::ShellWord(target) +                          //
                                   " && /usr/bin/codesign --force --sign - " + hal::ShellWord(target) +    //
                                   " && (killall -9 coreaudiod || true)";
        // The restart step's failure is ignored by the script, so the driver
        // instance loaded before it may still answer: only a server started
        // since the script ran proves the new bundle was loaded.
        const uint64_t startsBefore = HalServerStartCount();
        if (!runAdminShellScript(script, error)) return false;
        auto loadedAfresh = [&] {
            return HalServerStartCount() > startsBefore && qev::CoreAudioSystem::isDriverInstalledAndLoaded(nullptr);
        };
        if (pollUntil(_installSettings.pollCount, _installSettings.pollInterval, loadedAfresh)) return true;
        setError(error, kErrorInstallTimeout);
        return false;
    });
}

bool QEVAudioEngineBridge::uninstallDriver(std::string* error)
{
    return reportingExceptions(error, [&] {
        const std::string target = installFolder() + "/" + kDriverBundleName;
        if (!runAdminShellScript("rm -rf " + hal::ShellWord(target) + " && (killall -9 coreaudiod || true)", error))
            return false;
        auto unloaded = [] { return !qev::CoreAudioSystem::isDriverInstalledAndLoaded(nullptr); };
        if (pollUntil(_installSettings.pollCount, _installSettings.pollInterval, unloaded)) return true;
        setError(error, kErrorUninstallTimeout);
        return false;
    });
}

bool QEVAudioEngineBridge::runAdminShellScript(const std::string& script, std::string* error)
{
    return reportingExceptions(error, [&] {
        const std::string source = "do shell script \"" + appleScriptEscape(script) + "\" with administrator privileges";
        // The helper's "killall coreaudiod" reaches this process's audio
        // server through its control channel.
        HalControlStart();
        // The helper asks for the password to run itself as root: only when
        // no other user can have replaced it, and by the resolved path that
        // was checked. A helper that is not there fails as its launch would.
        const hal::TrustedFile helper = hal::ChangeableOnlyBy(
            _installSettings.osascriptPath.empty() ? executableFolder() + "/osascript" : _installSettings.osascriptPath,
            {0, geteuid()});
        if (!helper) {
            setError(error, helper.error != 0 ? std::strerror(helper.error)
                                              : kErrorHelperUntrusted + helper.problem + ".");
            return false;
        }
        hal::ChildOptions options;
        options.argv = {helper.path, "-"};
        options.environment = {"TANDREL_HAL_CONTROL=" + HalControlSocketPath()};
        options.input = source;
        options.stopOnInputFailure = true;
        const hal::ChildResult child = hal::RunChild(options);
        if (child.launchError != 0) {
            const char* description = std::strerror(child.launchError);
            setError(error, description != nullptr && description[0] != '\0' ? description : kErrorHelperLaunch);
            return false;
        }
        // A helper that stopped reading early has usually said why: its own
        // error comes first, the failed write only when it said nothing.
        const std::string message = trimmed(child.error);
        if (child.inputFailed && message.empty()) {
            setError(error, kErrorScriptWrite);
            return false;
        }
        if (!child.inputFailed && child.exited && child.exitStatus == 0) return true;
        if (message.find("-128") != std::string::npos || containsIgnoringCase(message, "User canceled"))
            setError(error, kErrorAuthorizationCancelled);
        else if (!message.empty())
            setError(error, message);
        else
            setError(error, kErrorAuthorizationFailed);
        return false;
    });
}
