#include "scan/VST3PluginScanner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "VST3Host/HostContext.h"
#include "VST3Host/Module.h"

extern char** environ;

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kScannerName = "QEVVST3Scanner";
// Output beyond this is drained but not kept: no module has that many classes.
constexpr std::size_t kMaxOutputBytes = 16 * 1024 * 1024;
// Without a process descriptor, how often a waiting worker checks the child.
constexpr int kPollIntervalMs = 15;

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Reads what is available without waiting. Sets `eof` when the writers have
// all closed the pipe.
void Drain(int fd, std::string& output, bool& eof) {
  char chunk[4096];
  // Bounded, so that a child writing without end cannot hold the worker here.
  for (std::size_t taken = 0; taken < kMaxOutputBytes;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      const std::size_t room = kMaxOutputBytes - std::min(output.size(), kMaxOutputBytes);
      output.append(chunk, std::min(static_cast<std::size_t>(got), room));
      taken += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) eof = true;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

// True once the child has exited; it is left unreaped, so its process id
// (and the id of its process group) cannot be reused yet.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Runs the scanner on one module and returns its standard output, or nothing
// when it could not be started or did not finish in time.
std::optional<std::string> Probe(const std::string& scannerPath, const std::string& modulePath,
                                 std::chrono::milliseconds timeout) {
  // Close-on-exec: scanners started by other workers at the same time must
  // not inherit this pipe, or its end would never be seen.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const int readFd = fds[0];
  const int writeFd = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, readFd);
  posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);
  if (writeFd != STDOUT_FILENO) posix_spawn_file_actions_addclose(&actions, writeFd);
  // The scanner leads a process group of its own, so that it can be killed
  // together with anything the module started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t noSignals;
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  std::string scannerArg = scannerPath;
  std::string moduleArg = modulePath;
  char* argv[] = {scannerArg.data(), moduleArg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, scannerPath.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(writeFd);
  if (spawned != 0 || pid <= 0) {
    close(readFd);
    return std::nullopt;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  fcntl(readFd, F_SETFL, fcntl(readFd, F_GETFL) | O_NONBLOCK);
  const int processFd = OpenProcessDescriptor(pid);

  // Read while waiting: a scanner whose output does not fit in the pipe
  // could otherwise never finish.
  std::string output;
  bool eof = false;
  bool timedOut = false;
  for (;;) {
    const bool exited = HasExited(pid);
    if (!eof) Drain(readFd, output, eof);
    if (exited) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd watch[2];
    nfds_t count = 0;
    if (!eof) watch[count++] = {readFd, POLLIN, 0};
    if (processFd >= 0) {
      watch[count++] = {processFd, POLLIN, 0};
    } else {
      left = std::min<decltype(left)>(left, kPollIntervalMs);
    }
    poll(watch, count, static_cast<int>(left));
  }

  // At the deadline this ends the scanner; after a normal exit it ends what
  // the module left running (such as a child holding the pipe open).
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (processFd >= 0) close(processFd);
  close(readFd);
  if (timedOut) return std::nullopt;
  return output;
}

std::vector<VST3PluginInfo> ProbeOrFallback(const std::string& scannerPath, const std::string& modulePath,
                                            std::chrono::milliseconds timeout) {
  std::vector<VST3PluginInfo> records;
  if (std::optional<std::string> output = Probe(scannerPath, modulePath, timeout)) {
    records = ParseScannerOutput(*output, modulePath);
  }
  if (records.empty()) records.push_back(FallbackInfoFromBundle(modulePath));
  return records;
}

}  // namespace

std::vector<VST3PluginInfo> ParseScannerOutput(std::string_view output, const std::string& modulePath) {
  std::vector<VST3PluginInfo> records;
  std::size_t lineStart = 0;
  while (lineStart < output.size()) {
    std::size_t lineEnd = output.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = output.size();
    const std::string_view line = output.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    if (line.empty()) continue;

    std::vector<std::string_view> fields;
    std::size_t fieldStart = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', fieldStart);
      fields.push_back(line.substr(fieldStart, tab == std::string_view::npos ? std::string_view::npos
                                                                              : tab - fieldStart));
      if (tab == std::string_view::npos) break;
      fieldStart = tab + 1;
    }
    if (fields.size() < 2 || fields[0].empty()) continue;
    auto field = [&](std::size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };
    records.push_back({field(0), field(1), field(2), field(3), field(4), modulePath});
  }
  return records;
}

void SortPluginInfos(std::vector<VST3PluginInfo>& records) {
  // std::string compares its bytes as unsigned char.
  std::sort(records.begin(), records.end(), [](const VST3PluginInfo& a, const VST3PluginInfo& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.vendor < b.vendor;
  });
}

std::string VST3PluginScanner::findScannerExecutable() {
  const std::string folder = vst3::Module::executableFolder();
  if (folder.empty()) return {};
  const std::string candidate = (std::filesystem::path(folder) / kScannerName).string();
  return IsExecutableFile(candidate) ? candidate : std::string();
}

std::vector<VST3PluginInfo> VST3PluginScanner::scanModules(const std::vector<std::string>& modulePaths,
                                                           const std::string& scannerPath,
                                                           std::chrono::milliseconds timeout, int maxWorkers) {
  std::vector<VST3PluginInfo> results;
  if (scannerPath.empty()) {
    for (const auto& path : modulePaths) results.push_back(FallbackInfoFromBundle(path));
    SortPluginInfos(results);
    return results;
  }

  std::atomic<std::size_t> next{0};
  std::mutex resultsMutex;
  auto worker = [&] {
    for (std::size_t index = next++; index < modulePaths.size(); index = next++) {
      std::vector<VST3PluginInfo> records = ProbeOrFallback(scannerPath, modulePaths[index], timeout);
      std::lock_guard<std::mutex> guard(resultsMutex);
      results.insert(results.end(), std::make_move_iterator(records.begin()),
                     std::make_move_iterator(records.end()));
    }
  };
  const std::size_t workers =
      std::clamp<std::size_t>(modulePaths.size(), 1, static_cast<std::size_t>(std::max(maxWorkers, 1)));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(worker);
  for (auto& thread : threads) thread.join();
  SortPluginInfos(results);
  return results;
}

std::vector<VST3PluginInfo> VST3PluginScanner::scan(const VST3ScanOptions& options) {
  GetSharedHostApp();
  std::vector<std::string> paths = options.moduleFolders ? vst3::Module::findModules(*options.moduleFolders)
                                                         : vst3::Module::getModulePaths();
  std::erase_if(paths, [](const std::string& path) { return path.find("-ARA.vst3") != std::string::npos; });
  const std::string scanner = options.scannerPath.empty() ? findScannerExecutable() : options.scannerPath;
  return scanModules(paths, scanner, options.timeout, options.maxWorkers);
}

std::vector<VST3PluginInfo> VST3PluginScanner::scanSystemPlugins() { return scan(VST3ScanOptions{}); }

}  // namespace qev
