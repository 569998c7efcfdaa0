// Entry points of hal/HalTap.h and hal/HalWorkspace.h.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Backend.h"
#include "Server.h"
#include "hal/HalTap.h"
#include "hal/HalWorkspace.h"

namespace {

// Runs `f` on the running server's process side, or on the processes that
// exist without a server when none runs.
template <class F>
auto withProcesses(F&& f) {
  // The scope lives until f returns, and stop() needs the gate exclusively, so the backend cannot
  // be destroyed while f is using it. When the scope is refused, f gets the processes that exist
  // without a server.
  hal::CallScope scope;
  hal::Backend* backend = scope.ok() ? hal::activeBackend() : nullptr;
  return f(backend ? backend->processes() : hal::processesWithoutServer());
}


// The first whitespace-separated numbers after `label` in a /proc status file.
bool statusNumbers(const std::string& status, const std::string& label, uint32_t* first, uint32_t* second,
                   uint32_t* third) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    // Only a line that begins with the label counts. For "Uid: 1000 1001 1002 1003" the text after
    // the label yields 1000, 1001 and 1002, and the fourth number is ignored.
    if (line.compare(0, label.size(), label) != 0) continue;
    std::istringstream values(line.substr(label.size()));
    return static_cast<bool>(values >> *first >> *second >> *third);
  }
  return false;
}

// A real process of the machine, from /proc.
bool realBSDInfo(pid_t pid, HalProcBSDInfo* out) {
  if (pid <= 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream statFile(dir + "/stat");
  std::string stat;
  if (!std::getline(statFile, stat)) return false;
  // The command may itself contain spaces and parentheses, so it runs from the first "(" to the
  // last ")": "42 (a) b) S 1" gives the command "a) b" and leaves " S 1" for the field parser.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  // Fields after the command: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime ...
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0, skip = 0, nice = 0;
  unsigned long long startTicks = 0;
  fields >> state >> ppid >> pgrp >> session >> tty >> tpgid;
  for (int i = 0; i < 9; ++i) fields >> skip;
  fields >> nice >> skip >> skip >> startTicks;
  // One check covers all the extractions above, because a stream that has failed stays failed. The
  // caller's structure is written only after it, so a short line leaves that structure untouched.
  if (!fields) return false;

  std::memset(out, 0, sizeof *out);
  out->status = state == "Z" ? 5 : state == "T" ? 4 : state == "S" || state == "D" || state == "I" ? 3 : 2;
  out->pid = static_cast<uint32_t>(pid);
  out->parentPID = static_cast<uint32_t>(ppid);
  const std::string command = stat.substr(open + 1, close - open - 1);
  hal::copyFixedText(out->command, sizeof out->command, command);
  hal::copyFixedText(out->name, sizeof out->name, command);
  out->processGroup = static_cast<uint32_t>(pgrp);
  out->terminalDevice = static_cast<uint32_t>(tty);
  out->terminalProcessGroup = static_cast<uint32_t>(tpgid);
  out->nice = static_cast<int32_t>(nice);

  std::ifstream statusFile(dir + "/status");
  std::stringstream status;
  status << statusFile.rdbuf();
  // The kernel lists the real, effective and saved ids in this order, so uid receives the
  // effective one. Ids that cannot be found keep the zero from the memset.
  statusNumbers(status.str(), "Uid:", &out->realUID, &out->uid, &out->savedUID);
  statusNumbers(status.str(), "Gid:", &out->realGID, &out->gid, &out->savedGID);

  std::ifstream systemStat("/proc/stat");
  for (std::string line; std::getline(systemStat, line);) {
    if (line.compare(0, 6, "btime ") != 0) continue;
    const unsigned long long boot = std::stoull(line.substr(6));
    const long ticks = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    out->startSeconds = boot + startTicks / static_cast<unsigned long long>(ticks);
    out->startMicroseconds = (startTicks % static_cast<unsigned long long>(ticks)) * 1000000ull /
                             static_cast<unsigned long long>(ticks);
    break;
  }
  return true;
}

}  // namespace

extern "C" {

void HalTapDescriptionInitStereoMixdown(HalTapDescription* d, const HalObjectID* processes, uint32_t processCount) {
  if (!d) return;
  std::memset(d, 0, sizeof *d);
  // Only the pointer is stored, so the caller's array must stay valid for as long as the
  // description is used.
  d->processes = processes;
  d->processCount = processCount;
  d->muteBehavior = kHalTapUnmuted;
}

HalStatus HalHardwareCreateProcessTap(const HalTapDescription* description, HalObjectID* outTapID) {
  // A thread inside an IO cycle, marked by tCycleDevice, is refused before anything is asked of
  // the server. The other create and destroy calls below do the same.
  if (!description || !outTapID || hal::tCycleDevice) return kHalIllegalOperationError;
  return hal::clientCall(kHalSystemObject, kHalCallCreateProcessTap, 0,
                         [&] { return hal::activeBackend()->processes().createTap(*description, outTapID); });
}

HalStatus HalHardwareDestroyProcessTap(HalObjectID tapID) {
  if (hal::tCycleDevice) return kHalIllegalOperationError;
  return hal::clientCall(tapID, kHalCallDestroyProcessTap, 0,
                         [&] { return hal::activeBackend()->processes().destroyTap(tapID); });
}

HalStatus HalHardwareCreateAggregateDevice(const char* descriptionJSON, HalObjectID* outDeviceID) {
  if (!descriptionJSON || !outDeviceID || hal::tCycleDevice) return kHalIllegalOperationError;
  return hal::clientCall(kHalSystemObject, kHalCallCreateAggregateDevice, 0,
                         [&] { return hal::activeBackend()->processes().createAggregate(descriptionJSON, outDeviceID); });
}

HalStatus HalHardwareDestroyAggregateDevice(HalObjectID deviceID) {
  if (hal::tCycleDevice) return kHalIllegalOperationError;
  return hal::clientCall(deviceID, kHalCallDestroyAggregateDevice, 0,
                         [&] { return hal::activeBackend()->processes().destroyAggregate(deviceID); });
}

}  // extern "C"

bool HalSystemOSVersionAtLeast(uint32_t major, uint32_t minor) {
  const HalOSVersion v = HalSystemOSVersion();
  // The minor number counts only when the major numbers are equal: 14.2 satisfies 13.5 but not
  // 14.4.
  return v.major > major || (v.major == major && v.minor >= minor);
}

std::vector<HalRunningApplication> HalWorkspaceRunningApplications(void) {
  return withProcesses([](hal::ProcessBackend& p) { return p.applications(); });
}

bool HalRunningApplicationWithPID(pid_t pid, HalRunningApplication* out) {
  HalRunningApplication app;
  // The answer goes to a local first, so a failed lookup leaves *out alone and a null out turns
  // the call into a plain test for existence.
  if (!withProcesses([&](hal::ProcessBackend& p) { return p.application(pid, &app); })) return false;
  if (out) *out = app;
  return true;
}

int HalProcPidInfo(pid_t pid, int flavor, uint64_t, void* buffer, int bufferSize) {
  if (flavor != kHalProcPidTBSDInfo) {
    errno = EINVAL;
    return 0;
  }
  // The cast keeps the comparison signed. Without it a negative bufferSize would convert to a huge
  // unsigned number and pass.
  if (!buffer || bufferSize < static_cast<int>(sizeof(HalProcBSDInfo))) {
    errno = ENOMEM;
    return 0;
  }
  HalProcBSDInfo info;
  // The process side is asked first and /proc only when that does not know the pid, so its answer
  // wins where both have one.
  if (!withProcesses([&](hal::ProcessBackend& p) { return p.bsdInfo(pid, &info); }) && !realBSDInfo(pid, &info)) {
    errno = ESRCH;
    return 0;
  }
  std::memcpy(buffer, &info, sizeof info);
  return static_cast<int>(sizeof info);
}
