// The rest of the simulated system around the audio server: the system
// version, the workspace's running applications, and the process
// information call that gives a process's parent.
//
// Simulated processes (hal/HalTesting.h) are the applications of the
// workspace. The process information call answers for simulated processes
// first and for the machine's real processes (/proc) otherwise, so that a
// walk up a simulated process's ancestry can end in real processes.
//
// Everything here works whether the audio server runs or not, from any
// thread except an IO procedure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// System version (default 15.0.0; a test may change it).

struct HalOSVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
};

HalOSVersion HalSystemOSVersion(void);
// True when the system version is `major`.`minor` or later.
bool HalSystemOSVersionAtLeast(uint32_t major, uint32_t minor);

// ---------------------------------------------------------------------------
// Running applications

enum HalActivationPolicy : int32_t {
  kHalActivationPolicyRegular = 0,     // in the Dock, has a menu bar
  kHalActivationPolicyAccessory = 1,   // windows, but not in the Dock
  kHalActivationPolicyProhibited = 2,  // background only
};

struct HalRunningApplication {
  pid_t pid = 0;
  std::string bundleIdentifier;  // "" when it has none
  std::string localizedName;     // "" when it has none
  HalActivationPolicy activationPolicy = kHalActivationPolicyRegular;
  std::string iconPath;          // image file of its icon (PNG, SVG, ...); "" when it has none
};

// Every running application, in launch order.
std::vector<HalRunningApplication> HalWorkspaceRunningApplications(void);
// The running application with this pid; false when no application has it.
bool HalRunningApplicationWithPID(pid_t pid, HalRunningApplication* out);

// ---------------------------------------------------------------------------
// Process information

enum {
  kHalProcPidTBSDInfo = 3,  // flavor: HalProcBSDInfo
};

// BSD facts of one process: 136 bytes.
struct HalProcBSDInfo {
  uint32_t flags;
  uint32_t status;
  uint32_t exitStatus;
  uint32_t pid;
  uint32_t parentPID;
  uint32_t uid;
  uint32_t gid;
  uint32_t realUID;
  uint32_t realGID;
  uint32_t savedUID;
  uint32_t savedGID;
  uint32_t reserved;
  char command[16];  // short process name, NUL-terminated when shorter
  char name[32];     // process name, NUL-terminated when shorter
  uint32_t openFiles;
  uint32_t processGroup;
  uint32_t jobControlCount;
  uint32_t terminalDevice;
  uint32_t terminalProcessGroup;
  int32_t nice;
  uint64_t startSeconds;       // start time since the epoch
  uint64_t startMicroseconds;
};
static_assert(sizeof(HalProcBSDInfo) == 136, "the BSD information record is 136 bytes");

// Writes the record of `flavor` for `pid` into `buffer` and returns the bytes
// written. 0 (errno set) when the process does not exist (ESRCH), the flavor
// is unknown (EINVAL) or the buffer is smaller than the record (ENOMEM).
// `arg` is unused for kHalProcPidTBSDInfo.
int HalProcPidInfo(pid_t pid, int flavor, uint64_t arg, void* buffer, int bufferSize);
