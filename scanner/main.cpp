// QEVVST3Scanner <module path>
//
// Loads one VST 3 module and prints one line per audio-effect class, in
// factory order: class UID (32 upper-case hexadecimal digits), name, vendor,
// sub-categories joined by "|", version, separated by tabs. Exit status 1
// without a module path, 2 when the module cannot be loaded, 0 otherwise.
// Nothing else is printed. The application runs this once per module so that
// a module that crashes or hangs while loading cannot take it down.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "VST3Host/HostContext.h"
#include "VST3Host/Module.h"

namespace {

// Tabs and line breaks would break the line format: each becomes a space.
std::string Field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;

  // The protocol gets its own copy of standard output; whatever the module
  // prints itself goes to standard error, so it cannot corrupt the lines.
  const int protocolFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocolFd < 0) return 2;
  dup2(STDERR_FILENO, STDOUT_FILENO);
  FILE* protocol = fdopen(protocolFd, "w");
  if (!protocol) return 2;

  Steinberg::FUnknown* host = qev::GetSharedHostApp();
  std::string error;
  auto module = qev::vst3::Module::create(argv[1], error);
  if (!module) return 2;
  module->factory().setHostContext(host);

  for (const auto& info : module->factory().classInfos()) {
    if (info.category != qev::vst3::kAudioEffectClass) continue;
    std::string line = info.uidText();
    line += '\t' + Field(info.name);
    line += '\t' + Field(info.vendor);
    line += '\t' + Field(info.subCategoriesString());
    line += '\t' + Field(info.version);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), protocol);
  }
  // The lines are out before the module is unloaded, which some modules do
  // not survive.
  std::fclose(protocol);
  module.reset();
  return 0;
}
