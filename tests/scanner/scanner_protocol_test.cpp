// The scanner executable's protocol: one tab-separated line per audio-effect
// class, and its exit statuses.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TestPluginIds.h"

using namespace tandrel_test;

namespace {

struct ScanRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
};

// Runs the scanner with the given arguments and collects its standard output.
ScanRun RunScanner(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(TANDREL_SCANNER_PATH)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(TANDREL_SCANNER_PATH, argv.data());
    _exit(127);
  }
  close(fds[1]);
  ScanRun run;
  char chunk[4096];
  for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) run.out.append(chunk, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string Bundle(const std::string& name) { return std::string(TANDREL_TEST_VST3_DIR) + "/" + name + ".vst3"; }

std::string Line(const ClassId& id, const std::string& name, const std::string& vendor,
                 const std::string& subCategories, const std::string& version) {
  return IdHex(id) + "\t" + name + "\t" + vendor + "\t" + subCategories + "\t" + version + "\n";
}

class ScannerProtocol : public ::testing::Test {
 protected:
  // A crashing module should just die, not be reported by a sanitizer.
  static void SetUpTestSuite() { setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0", 1); }
};

TEST_F(ScannerProtocol, ExitStatusesAndLines) {
  const std::filesystem::path notAModule = std::filesystem::temp_directory_path() / "tandrel-scanner-empty.vst3";
  std::filesystem::create_directories(notAModule / "Contents");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{}, 1, ""},
      {{"/nonexistent/Nothing.vst3"}, 2, ""},
      {{notAModule.string()}, 2, ""},
      // Extra arguments are ignored.
      {{Bundle("TandrelGain"), "extra"}, 0, Line(kGainId, "Tandrel Gain", kTestVendor, "Fx|Dynamics", "1.2.0")},
      // Factory order; a class without a vendor names the factory's; tabs and
      // line breaks in texts become spaces; no sub-categories: empty field.
      {{Bundle("TandrelMulti")},
       0,
       Line(kMultiBetaId, "Multi Beta", kMultiFactoryVendor, "Fx|Delay", "2.0.1") +
           Line(kMultiAlphaId, "Multi Alpha", "Tandrel Tests  ", "Fx|Reverb", "2.0.0") +
           Line(kMultiGammaId, "multi gamma", kTestVendor, "", "0.9")},
      // Only a non-effect class (and chatter of its own on standard output).
      {{Bundle("TandrelNoEffect")}, 0, ""},
  };
  for (const Case& c : cases) {
    const ScanRun run = RunScanner(c.args);
    const std::string label = c.args.empty() ? "(no argument)" : c.args[0];
    EXPECT_EQ(run.status, c.status) << label;
    EXPECT_EQ(run.out, c.out) << label;
  }
  std::filesystem::remove_all(notAModule);
}

TEST_F(ScannerProtocol, ListsEveryClassOfALargeModule) {
  const ScanRun run = RunScanner({Bundle("TandrelWide")});
  EXPECT_EQ(run.status, 0);
  EXPECT_GT(run.out.size(), 64u * 1024u);
  std::string expected;
  for (int i = 0; i < kWideClassCount; ++i) {
    expected += Line(WideId(i), WideName(i), kWideVendor, kWideSubCategories, kWideVersion);
  }
  EXPECT_EQ(run.out, expected);
}

TEST_F(ScannerProtocol, ACrashWhileLoadingPrintsNothing) {
  const ScanRun run = RunScanner({Bundle("TandrelCrash")});
  EXPECT_EQ(run.status, 128 + SIGSEGV);
  EXPECT_EQ(run.out, "");
}

}  // namespace
