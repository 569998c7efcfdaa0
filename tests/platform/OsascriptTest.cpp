// The osascript stand-in: the statement it accepts, the string literal's
// escapes, its output and errors, and the shims an administrator script sees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "ChildProcess.h"

namespace {

// What one run of the tool left behind. The two streams are kept apart because several tests
// require an empty standard output next to a message on standard error.
struct ScriptRun {
    int status;
    std::string out, err;
};

// Copies the file byte by byte, newlines included. A file that can't be opened gives an empty
// string, so a comparison with an expected line fails without an exception.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs the tool with "-" as its argument and the statement on standard input. The source is a
// std::string, not a C string, so that a NUL inside it gets as far as the child's input. The
// program is a parameter because the ownership test runs its own copies of the tool.
ScriptRun Osascript(const std::string& source, std::vector<std::string> environment = {},
                    const std::string& program = TANDREL_TEST_OSASCRIPT)
{
    hal::ChildOptions options;
    options.argv = {program, "-"};
    options.input = source;
    options.environment = std::move(environment);
    const hal::ChildResult r = hal::RunChild(options);
    // A child that didn't end by exiting has no meaningful status. The check is non-fatal because
    // gtest's ASSERT macros return without a value and can't be used in a function that returns
    // one.
    EXPECT_TRUE(r.exited) << source;
    return {r.exitStatus, r.output, r.error};
}

TEST(Osascript, StatementsAndEscapes)
{
    // The rows also fix how the tool shapes its results. The printf row with the escaped quotes
    // prints q\x without a newline and one is added, while "echo hi" keeps its single newline and
    // "true" stays empty. A failed script turns into tool status 1, with its own status in
    // parentheses: ' bad thing ' and exit 7 give "bad thing (7)", trimmed. If the script wrote
    // nothing to standard error, its standard output becomes the message, and standard output
    // stays empty.
    struct Case {
        const char* source;
        int status;
        const char* out;       // expected standard output
        const char* errPart;   // part of the standard error, "" for none
    } cases[] = {
        {"do shell script \"echo hi\"", 0, "hi\n", ""},
        {"  DO Shell SCRIPT \"printf '%s' \\\"q\\\" '\\\\x'\"  \n", 0, "q\\x\n", ""},
        {"do shell script \"printf 'a\\tb|c\\nd'\" with administrator privileges", 0, "a\tb|c\nd\n", ""},
        {"do shell script \"printf 'two\nlines'\"", 0, "two\nlines\n", ""},
        {"do shell script \"true\"", 0, "", ""},
        {"do shell script \"echo \\q\"", 1, "", "syntax error"},
        {"do shell script \"unterminated", 1, "", "(-2741)"},
        {"do shell script \"x\" with admin", 1, "", "syntax error"},
        {"display dialog \"x\"", 1, "", "syntax error"},
        {"do shell script \"echo out; echo ' bad thing ' >&2; exit 7\"", 1, "", "execution error: bad thing (7)"},
        {"do shell script \"echo only-out; exit 2\"", 1, "", "execution error: only-out (2)"},
    };
    for (const auto& c : cases) {
        const ScriptRun r = Osascript(c.source);
        EXPECT_EQ(r.status, c.status) << c.source << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.source;
        // An empty errPart is found at position 0 of any text, so the rows that succeed put no
        // demand on standard error.
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.source << "\n" << r.err;
    }

    // The shell takes its script as a C string: one holding a NUL is refused
    // rather than cut short, and none of it runs.
    for (const std::string privileges : {"", " with administrator privileges"}) {
        // The NUL is appended as a single char. Inside the literal it would end the conversion to
        // std::string, and "; echo second" would never reach the tool.
        const std::string source = std::string("do shell script \"echo first") + '\0' + "; echo second\"" + privileges;
        const ScriptRun r = Osascript(source);
        EXPECT_EQ(r.status, 1) << privileges;
        // Even "first", which stands before the NUL, must not be printed.
        EXPECT_EQ(r.out, "") << privileges;
        EXPECT_NE(r.err.find("NUL"), std::string::npos) << r.err;
    }
}

class OsascriptShims : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/qev-osascript-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path root;
};

TEST_F(OsascriptShims, ToolsOfTheOtherPlatform)
{
    if (geteuid() != 0) GTEST_SKIP() << "administrator scripts run as root only through an elevation prompt";
    const std::string file = (root / "f").string();
    std::ofstream(file) << "x";
    // The file is given away first, so that finding it owned by root later proves the script's
    // chown took effect.
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    // Starts with the quote that closes the script, so a statement built with it must leave its
    // string literal open.
    const std::string admin = "\" with administrator privileges";
    // The commands are joined with &&, so a single status of 0 shows that chown, xattr and
    // codesign all succeeded. The ownership check below shows that the group name wheel ends up as
    // group 0.
    EXPECT_EQ(Osascript("do shell script \"chown -R root:wheel " + file + " && xattr -cr " + file +
                        " && /usr/bin/codesign --force --sign - " + file + admin)
                  .status,
              0);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);

    // A signing identity other than "-" is turned down, with a message that mentions ad-hoc
    // signing.
    const ScriptRun identity = Osascript("do shell script \"/usr/bin/codesign --sign Someone " + file + admin);
    EXPECT_EQ(identity.status, 1);
    EXPECT_NE(identity.err.find("ad-hoc"), std::string::npos) << identity.err;
    EXPECT_EQ(Osascript("do shell script \"xattr -cr " + (root / "missing").string() + admin).status, 1);

    // Without a reachable audio server the restart fails; the script's own
    // "|| true" keeps going.
    const ScriptRun restart = Osascript("do shell script \"killall -9 coreaudiod" + admin, {"TANDREL_HAL_CONTROL="});
    EXPECT_EQ(restart.status, 1);
    EXPECT_NE(restart.err.find("No matching processes"), std::string::npos) << restart.err;
    // The subshell swallows a failed killall, so "on" is expected whether or not a server can be
    // reached. This run doesn't override TANDREL_HAL_CONTROL.
    EXPECT_EQ(Osascript("do shell script \"(killall -9 coreaudiod || true) && echo on" + admin).out, "on\n");
}

TEST_F(OsascriptShims, ElevationStatusesAndTheScriptsOwn)
{
    // TANDREL_ELEVATION_COMMAND names the program that takes the place of the prompt and receives
    // the command to run as its arguments. The deny script exits with 126 without running them;
    // the grant script replaces itself with them, so its exit status is theirs.
    const std::string deny = (root / "deny").string(), grant = (root / "grant").string();
    std::ofstream(deny) << "#!/bin/sh\nexit 126\n";
    std::ofstream(grant) << "#!/bin/sh\nexec \"$@\"\n";
    // The scripts are started as programs, so they need the execute bit, which a newly written
    // file lacks.
    chmod(deny.c_str(), 0755);
    chmod(grant.c_str(), 0755);
    const ScriptRun refused =
        Osascript("do shell script \"echo no\" with administrator privileges", {"TANDREL_ELEVATION_COMMAND=" + deny});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("User canceled. (-128)"), std::string::npos) << refused.err;
    // A script that itself ends with 126 or 127 is not a refusal.
    for (const char* status : {"126", "127"}) {
        // Here elevation succeeds and the 126 or 127 comes from the user's script, so the tool has
        // to tell it apart from the same number returned by the deny script.
        const ScriptRun own = Osascript(std::string("do shell script \"exit ") + status + "\" with administrator privileges",
                                  {"TANDREL_ELEVATION_COMMAND=" + grant});
        EXPECT_EQ(own.status, 1);
        EXPECT_EQ(own.err.find("User canceled"), std::string::npos) << own.err;
    }
    // Shows that the grant script really runs the statement, without which the checks for a
    // missing "User canceled" would prove little.
    const ScriptRun granted =
        Osascript("do shell script \"echo yes\" with administrator privileges", {"TANDREL_ELEVATION_COMMAND=" + grant});
    EXPECT_EQ(granted.out, "yes\n");

    // Status 127 with no authentication agent to ask for the password is a
    // failure that says so, not a cancelled prompt.
    const std::string noAgent = (root / "no-agent").string(), silent = (root / "silent").string();
    std::ofstream(noAgent) << "#!/bin/sh\necho 'Error executing command as another user: No authentication agent found.' >&2\n"
                              "exit 127\n";
    std::ofstream(silent) << "#!/bin/sh\nexit 127\n";
    chmod(noAgent.c_str(), 0755);
    chmod(silent.c_str(), 0755);
    // The first command explains itself on standard error and its text is passed on as the error.
    // The second says nothing, so the tool has to supply a message of its own.
    for (const auto& [elevation, message] :
         {std::pair{noAgent, "execution error: Error executing command as another user: No authentication agent found."},
          std::pair{silent, "execution error: No authentication agent"}}) {
        const ScriptRun r = Osascript("do shell script \"echo no\" with administrator privileges",
                                      {"TANDREL_ELEVATION_COMMAND=" + elevation});
        EXPECT_EQ(r.status, 1);
        // The script would have printed "no", so an empty output shows it didn't run.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("User canceled"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("(-128)"), std::string::npos) << r.err;
    }
}

// The tool runs itself as root, and preloads the exec shim into a shell that
// runs as root: each only from a folder that no user but root and the one
// who asked can change, up to the file system's root. A tool another user
// could have replaced runs nothing, not even the elevation command.
TEST_F(OsascriptShims, RootRunsOnlyWhatNoOtherUserCanChange)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs to hand files to another user";
    namespace fs = std::filesystem;
    const std::string target = (root / "signed").string(), marker = (root / "ran").string();
    // The grant script writes to its own path plus ".log", which is the file named here.
    const std::string grant = (root / "grant").string(), granted = grant + ".log";
    std::ofstream(target) << "x";
    // Records the program it was asked to run before running it. It appends, so a second elevation
    // within one case would add a line and break the exact comparison below.
    std::ofstream(grant) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\nexec \"$@\"\n";
    chmod(grant.c_str(), 0755);
    const uid_t nobody = 65534;
    // Loaded means the script runs and codesign works through the shim. WithoutShim means the
    // script runs but codesign isn't found. Refused means that neither the script nor the
    // elevation command runs.
    enum Outcome { Loaded, WithoutShim, Refused };
    struct Case {
        const char* name;
        // The modes and owners belong to the parent folder, the app folder, the tool and the
        // library. The parent has no owner column because it stays with root, and the group is set
        // to 0 for the others.
        mode_t parentMode, folderMode, toolMode, shimMode;
        uid_t folderOwner, toolOwner, shimOwner;
        Outcome outcome;
        const char* why = "";             // the refusal's reason
        // Null leaves PKEXEC_UID out of the run's environment. The value decides between two
        // otherwise equal rows: a folder of user 65534 is accepted when the requester is 65534 and
        // refused when it is 1000.
        const char* requester = nullptr;  // PKEXEC_UID of the run
    } cases[] = {
        {"root's own folder", 0755, 0755, 0755, 0755, 0, 0, 0, Loaded},
        {"the folder of the user who asked for the run", 0755, 0755, 0755, 0755, nobody, nobody, nobody, Loaded, "",
         "65534"},
        {"a folder of a user who did not ask", 0755, 0755, 0755, 0755, nobody, nobody, nobody, Refused,
         "belongs to user 65534", "1000"},
        {"a shared folder with the sticky bit", 0755, 01777, 0755, 0755, 0, 0, 0, Loaded},
        {"a folder anyone can write", 0755, 0777, 0755, 0755, 0, 0, 0, Refused, "app is writable by others"},
        {"a folder its group can write", 0755, 0775, 0755, 0755, 0, 0, 0, Refused, "app is writable by its group"},
        {"a folder another user owns", 0755, 0755, 0755, 0755, nobody, 0, 0, Refused, "app belongs to user 65534"},
        {"a tool another user owns", 0755, 0755, 0755, 0755, 0, nobody, 0, Refused,
         "osascript belongs to user 65534"},
        {"a tool anyone can write", 0755, 0755, 0777, 0755, 0, 0, 0, Refused, "osascript is writable by others"},
        {"a parent folder anyone can write", 0777, 0755, 0755, 0755, 0, 0, 0, Refused, "is writable by others"},
        {"a library another user owns", 0755, 0755, 0755, 0755, 0, 0, nobody, WithoutShim},
        {"a library anyone can write", 0755, 0755, 0755, 0777, 0, 0, 0, WithoutShim},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each row gets its own parent folder, so the modes of one can't affect another. The
        // folder of the first row, case0, is used again after the loop.
        const fs::path parent = root / ("case" + std::to_string(i++)), folder = parent / "app";
        const fs::path tool = folder / "osascript", shim = folder / "libtandrel_execshim.so";
        fs::create_directories(folder);
        // The tool and the library are copied side by side, because their owners and modes change
        // from row to row and the built files must stay as they are.
        fs::copy_file(TANDREL_TEST_OSASCRIPT, tool);
        fs::copy_file(TANDREL_TEST_EXECSHIM, shim);
        // Modes are set with chmod after the files exist, because a mode given at creation would
        // be cut by the umask: 0777 under a umask of 022 would become 0755.
        ASSERT_EQ(chmod(tool.c_str(), c.toolMode), 0);
        ASSERT_EQ(chown(tool.c_str(), c.toolOwner, 0), 0);
        ASSERT_EQ(chmod(shim.c_str(), c.shimMode), 0);
        ASSERT_EQ(chown(shim.c_str(), c.shimOwner, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folderOwner, 0), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.parentMode), 0);
        std::vector<std::string> environment{"TANDREL_ELEVATION_COMMAND=" + grant};
        if (c.requester) environment.push_back(std::string("PKEXEC_UID=") + c.requester);
        // The log has to be gone before each run, since the grant script appends to it. Removing a
        // file that doesn't exist is no error, so the first row needs no special case.
        fs::remove(granted);
        // The marker is touched before codesign is called. A run without the shim therefore leaves
        // the marker and still fails with status 1, which sets it apart from a refusal, where the
        // marker is missing too.
        const ScriptRun r = Osascript("do shell script \"touch " + marker + " && /usr/bin/codesign --force --sign - " +
                                          target + "\" with administrator privileges",
                                      environment, tool.string());
        EXPECT_EQ(r.status, c.outcome == Loaded ? 0 : 1) << c.name << "\n" << r.err;
        EXPECT_EQ(fs::exists(marker), c.outcome != Refused) << c.name;
        fs::remove(marker);
        if (c.outcome == Refused) {
            EXPECT_FALSE(fs::exists(granted)) << c.name;
            EXPECT_NE(r.err.find("Nothing was run as administrator: another user could change " + tool.string()),
                      std::string::npos)
                << c.name << "\n" << r.err;
            EXPECT_NE(r.err.find(c.why), std::string::npos) << c.name << "\n" << r.err;
        } else {
            // Exactly one line with the tool's path: the elevation command was started once, and
            // what it was asked to run was this copy of the tool.
            EXPECT_EQ(ReadText(granted), tool.string() + "\n") << c.name;
        }
        if (c.outcome == WithoutShim) {
            // Without the preloaded library the shell looks for the real /usr/bin/codesign.
            EXPECT_NE(r.err.find("/usr/bin/codesign: not found"), std::string::npos) << c.name << "\n" << r.err;
        }
    }

    // Named through a link in a folder anyone can write: what is checked and
    // handed to the elevation command is the file the link resolves to.
    const fs::path shared = root / "shared", safe = root / "case0" / "app" / "osascript";
    fs::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    fs::create_symlink(safe, shared / "osascript");
    fs::remove(granted);
    const ScriptRun linked = Osascript("do shell script \"echo linked\" with administrator privileges",
                                       {"TANDREL_ELEVATION_COMMAND=" + grant}, (shared / "osascript").string());
    EXPECT_EQ(linked.out, "linked\n") << linked.err;
    // The log must hold the resolved path. Had the link's own path been passed on, anyone able to
    // write to the shared folder could swap the link between the check and the run.
    EXPECT_EQ(ReadText(granted), safe.string() + "\n");
}

}  // namespace
