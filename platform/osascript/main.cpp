// osascript: the stand-in for the platform's script runner, as far as the
// application needs it. It understands one statement,
//
//     do shell script "<text>" [with administrator privileges]
//
// read from standard input ("osascript" or "osascript -"), from "-e" or from
// a file. The string literal is decoded as the platform decodes it (\" \\ \n
// \r \t; any other escape is a syntax error). The script runs with /bin/sh.
// With administrator privileges it runs as root: directly when this process
// already is root, otherwise through the elevation command (pkexec, or the
// command in TANDREL_ELEVATION_COMMAND). A refused or dismissed
// authorisation is reported as the platform reports it, "User canceled."
// with error -128 and exit status 1.
//
// The script sees shims of the other platform's administration tools it may
// use (see platform/OSASCRIPT.md): xattr, codesign, "killall coreaudiod" (a
// restart of the in-process audio server through its control channel, whose
// socket this tool takes from TANDREL_HAL_CONTROL) and "chown user:wheel"
// (the group becomes root).
//
// Output as the platform's tool gives it: on success the script's output on
// standard output and status 0; on failure "0:<n>: execution error: <the
// script's error output> (<status>)" on standard error and status 1.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TrustedFile.h"

namespace {

constexpr const char* kControlVariable = "TANDREL_HAL_CONTROL";
constexpr const char* kElevationVariable = "TANDREL_ELEVATION_COMMAND";
constexpr const char* kShimDirVariable = "TANDREL_EXEC_SHIM_DIR";
constexpr const char* kShimLibrary = "libtandrel_execshim.so";
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Shell-script statuses an elevation command keeps for itself (126:
// dismissed or refused, 127: no authentication agent, not authorised or
// failed).
constexpr int kElevationDismissed = 126;
constexpr int kElevationFailed = 127;
constexpr const char* kNoAgent = "No authentication agent was available to ask for the administrator password.";
constexpr const char* kNotElevated = "Nothing was run as administrator: ";
constexpr const char* kNulInScript = "The script holds a NUL character, which the shell cannot run.";

std::string selfPath()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, std::size_t(n));
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string trim(const std::string& text)
{
    const char* space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// ---- The statement ----

struct Statement {
    std::string script;
    bool administrator = false;
};

class Parser {
public:
    explicit Parser(const std::string& source) : s(source) {}

    std::optional<Statement> parse(std::string& error)
    {
        Statement statement;
        skipSpace();
        if (!word("do") || !word("shell") || !word("script")) {
            error = "A \"do shell script\" statement was expected.";
            return std::nullopt;
        }
        skipSpace();
        if (!literal(statement.script, error)) return std::nullopt;
        skipSpace();
        if (pos < s.size()) {
            if (!word("with") || !word("administrator") || !word("privileges")) {
                error = "Expected end of line but found more text.";
                return std::nullopt;
            }
            statement.administrator = true;
            skipSpace();
            if (pos < s.size()) {
                error = "Expected end of line but found more text.";
                return std::nullopt;
            }
        }
        return statement;
    }

private:
    void skipSpace()
    {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
    }

    // A keyword, compared without regard to case, followed by a space or
    // the end of a token.
    bool word(const char* keyword)
    {
        skipSpace();
        const std::size_t length = std::strlen(keyword);
        if (s.size() - pos < length) return false;
        for (std::size_t i = 0; i < length; ++i)
            if (std::tolower(static_cast<unsigned char>(s[pos + i])) != keyword[i]) return false;
        const std::size_t end = pos + length;
        if (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) return false;
        pos = end;
        return true;
    }

    bool literal(std::string& out, std::string& error)
    {
        if (pos >= s.size() || s[pos] != '"') {
            error = "Expected string but found something else.";
            return false;
        }
        ++pos;
        while (pos < s.size()) {
            const char c = s[pos++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos >= s.size()) break;
            const char e = s[pos++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default:
                    error = "Expected \"\"\" but found unknown token.";
                    return false;
            }
        }
        error = "Expected \"\"\" but found end of script.";
        return false;
    }

    const std::string& s;
    std::size_t pos = 0;
};

// ---- Running the script ----

// Splits the elevation command at spaces (it is a setting of ours, not
// user text).
std::vector<std::string> elevationCommand()
{
    std::vector<std::string> words;
    if (const char* custom = std::getenv(kElevationVariable); custom != nullptr && custom[0] != '\0') {
        std::istringstream stream(custom);
        for (std::string w; stream >> w;) words.push_back(w);
        return words;
    }
    if (geteuid() == 0) return words;
    return {"pkexec"};
}

int report(const std::string& source, const std::string& message, const std::string& code)
{
    std::cerr << "0:" << source.size() << ": execution error: " << message << " (" << code << ")" << std::endl;
    return 1;
}

// The user who asked the elevation command for this run (pkexec names them
// in PKEXEC_UID), or this process's own user when nobody did. That user
// chose the script and authorised it, so what only they and root can change
// gives them nothing they did not have.
uid_t requestingUser()
{
    const char* text = std::getenv("PKEXEC_UID");
    if (text == nullptr || *text < '0' || *text > '9') return geteuid();
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > static_cast<unsigned long long>(static_cast<uid_t>(-1) - 1))
        return geteuid();
    return static_cast<uid_t>(value);
}

// The users who may have put what runs as root in place: root, this process's
// user and the user who asked for the run.
std::vector<uid_t> trustedUsers()
{
    return {0, geteuid(), requestingUser()};
}

int runStatement(const std::string& source, const Statement& statement)
{
    std::string self = selfPath();
    const char* control = std::getenv(kControlVariable);
    hal::ChildOptions options;
    if (statement.administrator) {
        // This tool runs itself as root: only when no other user can have
        // replaced it, and by the resolved path that was checked.
        const hal::TrustedFile tool = hal::ChangeableOnlyBy(self, trustedUsers());
        if (!tool) return report(source, kNotElevated + tool.problem + ".", "-10004");
        self = tool.path;
        options.argv = elevationCommand();
        options.searchPath = !options.argv.empty();
    }
    const bool elevated = !options.argv.empty();
    options.argv.insert(options.argv.end(), {self, "--run-script", control != nullptr ? control : ""});
    options.input = statement.script;
    const hal::ChildResult child = hal::RunChild(options);
    if (child.launchError != 0) return report(source, std::strerror(child.launchError), "-10004");
    if (elevated && child.exited && child.exitStatus == kElevationDismissed)
        return report(source, "User canceled.", "-128");
    // Nobody was asked: not a cancellation, but the elevation command's own
    // error (pkexec: no authentication agent), as an authorisation failure
    // without user interaction.
    if (elevated && child.exited && child.exitStatus == kElevationFailed) {
        const std::string said = trim(child.error);
        return report(source, said.empty() ? kNoAgent : said, "-60007");
    }
    if (child.exited && child.exitStatus == 0) {
        std::string output = child.output;
        while (!output.empty() && output.back() == '\n') output.pop_back();
        if (!output.empty()) std::cout << output << std::endl;
        return 0;
    }
    std::string message = trim(child.error);
    if (message.empty()) message = trim(child.output);
    const int status = child.exited ? child.exitStatus : 128 + child.signal;
    return report(source, message, std::to_string(status));
}

// The shims the script sees: small scripts that call back into this tool.
bool writeShims(const std::string& folder, const std::string& self)
{
    for (const char* name : {"xattr", "codesign", "killall", "chown"}) {
        const std::string path = folder + "/" + name;
        std::ofstream file(path);
        file << "#!/bin/sh\nunset LD_PRELOAD\nexec " << hal::ShellWord(self) << " --shim " << name << " \"$@\"\n";
        file.close();
        if (!file || chmod(path.c_str(), 0755) != 0) return false;
    }
    return true;
}

void removeFolder(const std::string& folder)
{
    nftw(
        folder.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// --run-script <control socket>: runs the script on standard input with
// /bin/sh and the shims; exits with the script's status, kept below the
// statuses an elevation command reserves.
int runScript(const std::string& control)
{
    std::string script((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (script.find('\0') != std::string::npos) {
        std::cerr << kNulInScript << std::endl;
        return 125;
    }
    const std::string self = selfPath();
    char pattern[] = "/tmp/tandrel-osascript-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::cerr << "cannot make the shim folder: " << std::strerror(errno) << std::endl;
        return 125;
    }
    const std::string shims = pattern;
    if (!writeShims(shims, self)) {
        removeFolder(shims);
        std::cerr << "cannot write the shims" << std::endl;
        return 125;
    }
    // The library is loaded into a shell that may run as root: only when no
    // other user can have put it there.
    const hal::TrustedFile preload = hal::ChangeableOnlyBy(folderOf(self) + "/" + kShimLibrary, trustedUsers());
    // The tools come from the PATH this run was given (pkexec gives a fixed,
    // safe one), after the shims; the system's folders without one.
    const char* given = std::getenv("PATH");
    const std::string path = shims + ":" + (given != nullptr && given[0] != '\0' ? given : kSystemPath);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("PATH", path.c_str(), 1);
        setenv(kShimDirVariable, shims.c_str(), 1);
        setenv(kControlVariable, control.c_str(), 1);
        if (preload) setenv("LD_PRELOAD", preload.path.c_str(), 1);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(125);
    }
    int status = 0;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    removeFolder(shims);
    if (pid < 0) return 125;
    if (WIFEXITED(status)) return std::min(WEXITSTATUS(status), 125);
    return 125;
}

// ---- Shims ----

bool exists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// codesign --force --sign - <path>...: this system has no code signatures;
// an ad-hoc signature of an existing bundle succeeds.
int shimCodesign(const std::vector<std::string>& args)
{
    std::vector<std::string> targets;
    std::string identity;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-f" || a == "--force" || a == "--deep") continue;
        if ((a == "-s" || a == "--sign") && i + 1 < args.size()) {
            identity = args[++i];
            continue;
        }
        if (!a.empty() && a[0] == '-') {
            std::cerr << "codesign: unsupported option " << a << std::endl;
            return 1;
        }
        targets.push_back(a);
    }
    if (identity != "-") {
        std::cerr << "codesign: only ad-hoc signing (--sign -) is available" << std::endl;
        return 1;
    }
    for (const auto& t : targets) {
        if (!exists(t)) {
            std::cerr << t << ": No such file or directory" << std::endl;
            return 1;
        }
    }
    return targets.empty() ? 1 : 0;
}

bool clearAttributes(const char* path)
{
    const ssize_t size = llistxattr(path, nullptr, 0);
    if (size <= 0) return size == 0 || errno == ENOTSUP;
    std::vector<char> names(std::size_t(size) + 1, '\0');
    const ssize_t got = llistxattr(path, names.data(), names.size());
    if (got < 0) return false;
    for (const char* n = names.data(); n < names.data() + got; n += std::strlen(n) + 1)
        if (std::strncmp(n, "user.", 5) == 0 && lremovexattr(path, n) != 0) return false;
    return true;
}

// xattr -c[r] <path>...: removes the extended attributes a user may set.
int shimXattr(const std::vector<std::string>& args)
{
    bool clear = false, recursive = false;
    std::vector<std::string> targets;
    for (const auto& a : args) {
        if (a.size() > 1 && a[0] == '-') {
            for (char c : a.substr(1)) {
                if (c == 'c')
                    clear = true;
                else if (c == 'r')
                    recursive = true;
                else {
                    std::cerr << "xattr: unsupported option -" << c << std::endl;
                    return 2;
                }
            }
        } else {
            targets.push_back(a);
        }
    }
    if (!clear || targets.empty()) {
        std::cerr << "usage: xattr -c [-r] file ..." << std::endl;
        return 2;
    }
    static bool failed;
    failed = false;
    for (const auto& t : targets) {
        if (!exists(t)) {
            std::cerr << "xattr: No such file: " << t << std::endl;
            return 1;
        }
        if (recursive) {
            nftw(
                t.c_str(),
                [](const char* path, const struct stat*, int, FTW*) {
                    if (!clearAttributes(path)) failed = true;
                    return 0;
                },
                16, FTW_PHYS);
        } else if (!clearAttributes(t.c_str())) {
            failed = true;
        }
    }
    return failed ? 1 : 0;
}

// Asks the audio server to restart through its control channel.
bool requestServerRestart(std::string& why)
{
    const char* control = std::getenv(kControlVariable);
    if (control == nullptr || control[0] == '\0') {
        why = "no audio server to reach";
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(control) >= sizeof(address.sun_path)) {
        why = "control path too long";
        return false;
    }
    std::strcpy(address.sun_path, control);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        why = std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    const char request[] = "restart\n";
    std::string reply;
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
        char c = 0;
        pollfd p{fd, POLLIN, 0};
        while (reply.size() < 128 && poll(&p, 1, 30000) > 0 && read(fd, &c, 1) == 1 && c != '\n') reply += c;
    }
    close(fd);
    if (reply == "ok") return true;
    why = reply.empty() ? "no answer from the audio server" : reply;
    return false;
}

std::optional<std::string> findTool(const char* name)
{
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string path = std::string(folder) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

int execTool(const char* name, const std::vector<std::string>& args)
{
    const auto tool = findTool(name);
    if (!tool) {
        std::cerr << name << ": command not found" << std::endl;
        return 127;
    }
    std::vector<char*> argv{const_cast<char*>(tool->c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool->c_str(), argv.data());
    std::cerr << name << ": " << std::strerror(errno) << std::endl;
    return 126;
}

// killall [-signal] coreaudiod: the audio server restarts (its stand-in is
// in the application's process); other names go to the system's killall.
int shimKillall(const std::vector<std::string>& args)
{
    std::vector<std::string> names;
    for (const auto& a : args)
        if (a.empty() || a[0] != '-') names.push_back(a);
    if (std::find(names.begin(), names.end(), "coreaudiod") == names.end()) return execTool("killall", args);
    if (names.size() > 1) {
        std::cerr << "killall: coreaudiod must be named alone" << std::endl;
        return 1;
    }
    std::string why;
    if (!requestServerRestart(why)) {
        std::cerr << "No matching processes belonging to you were found (" << why << ")" << std::endl;
        return 1;
    }
    return 0;
}

// chown [-R] owner:wheel ...: this system's administrators' group is root.
int shimChown(std::vector<std::string> args)
{
    for (auto& a : args) {
        if (!a.empty() && a[0] == '-') continue;
        const auto colon = a.find(':');
        if (colon != std::string::npos && a.substr(colon + 1) == "wheel") a = a.substr(0, colon) + ":root";
        break;  // only the owner operand
    }
    return execTool("chown", args);
}

int usage()
{
    std::cerr << "usage: osascript [-e statement | file | -]" << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--run-script") return runScript(args.size() > 1 ? args[1] : "");
    if (args.size() >= 2 && args[0] == "--shim") {
        const std::string name = args[1];
        std::vector<std::string> rest(args.begin() + 2, args.end());
        if (name == "codesign") return shimCodesign(rest);
        if (name == "xattr") return shimXattr(rest);
        if (name == "killall") return shimKillall(rest);
        if (name == "chown") return shimChown(rest);
        return usage();
    }

    std::string source;
    if (args.empty() || (args.size() == 1 && args[0] == "-")) {
        source.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else if (args[0] == "-e") {
        for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
            if (args[i] != "-e") return usage();
            source += args[i + 1] + "\n";
        }
    } else if (args.size() == 1) {
        std::ifstream file(args[0], std::ios::binary);
        if (!file) {
            std::cerr << "osascript: " << args[0] << ": " << std::strerror(errno) << std::endl;
            return 1;
        }
        source.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
        return usage();
    }

    std::string error;
    const auto statement = Parser(source).parse(error);
    if (!statement) {
        std::cerr << "0:" << source.size() << ": syntax error: " << error << " (-2741)" << std::endl;
        return 1;
    }
    // /bin/sh takes its script as a C string and would run only what comes
    // before a NUL: such a script is refused rather than cut short.
    if (statement->script.find('\0') != std::string::npos) return report(source, kNulInScript, "-2700");
    return runStatement(source, *statement);
}
