// The component registry: built-in effects, components registered at run
// time, and component libraries loaded from the components folders.

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>

#include "au/AudioUnits.h"

namespace fs = std::filesystem;

namespace au {

void RegisterBuiltinEffects();  // BuiltinEffects.cpp

// A Component handle points at one of these. The index is the record's own position, which lets a
// search resume after it.
struct ComponentRecord {
  ComponentDescription description;
  std::string name;
  uint32_t version;
  UnitFactory factory;
  std::size_t index;
};

namespace {

// Appending to a deque does not move its elements, as a vector's growth would, so handles stay
// usable. The lock covers appending and searching; a record's fields do not change once added.
struct RegistryState {
  std::mutex lock;
  std::deque<ComponentRecord> records;  // never shrinks: records stay valid
};

RegistryState& State() {
  static RegistryState* state = new RegistryState();  // lives to the end of the process
  return *state;
}

// Drops empty parts: "/a::/b:" gives "/a" and "/b".
std::vector<std::string> SplitPath(const char* text) {
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = text; *p; ++p) {
    if (*p == ':') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// Registration order follows the folder order, then the sorted file paths within each folder.
void LoadLibraries() {
  for (const std::string& folder : ComponentFolders()) {
    std::error_code ec;
    std::vector<fs::path> files;
    // The error_code forms keep a missing or unreadable folder from throwing; it just yields no
    // files. increment() sets ec afresh, so a failed file type check does not end the scan.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".component" && it->is_regular_file(ec)) files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the search order repeatable.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      // A library that does not load or has no entry adds nothing. Loaded
      // libraries stay loaded: their components stay registered.
      void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) continue;
      auto entry = reinterpret_cast<void (*)()>(dlsym(handle, kLibraryEntrySymbol));
      if (!entry) {
        dlclose(handle);
        continue;
      }
      // Called without the registry lock, which RegisterComponent() takes itself.
      entry();
    }
  }
}

// Built-ins go first and so precede library components in searches. A library entry must not call
// FindNextComponent(), which would re-enter this once_flag while it is still running;
// RegisterComponent() does not come through here.
void EnsureLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterBuiltinEffects();
    LoadLibraries();
  });
}

// Zero in type, subtype or manufacturer matches any value. Flags count only where the mask has a
// bit: with mask 2 and flags 2, a component needs that bit and its others are ignored.
bool Matches(const ComponentDescription& have, const ComponentDescription& want) {
  return (want.type == 0 || want.type == have.type) && (want.subType == 0 || want.subType == have.subType) &&
         (want.manufacturer == 0 || want.manufacturer == have.manufacturer) &&
         ((have.flags & want.flagsMask) == (want.flags & want.flagsMask));
}

}  // namespace

std::vector<std::string> ComponentFolders() {
  // The variable replaces the standard folders rather than adding to them; set but empty, it
  // leaves no folders to scan.
  if (const char* path = std::getenv("AU_COMPONENT_PATH")) return SplitPath(path);
  std::vector<std::string> folders;
  // An empty HOME is skipped because it would give a path relative to the working directory.
  if (const char* home = std::getenv("HOME"); home && *home) {
    folders.push_back((fs::path(home) / ".local/lib/audio-components").string());
  }
  folders.emplace_back("/usr/local/lib/audio-components");
  folders.emplace_back("/usr/lib/audio-components");
  return folders;
}

Status RegisterComponent(const ComponentDescription& description, const char* name, uint32_t version,
                         UnitFactory factory) {
  // Type 0 is refused because searches use it to mean any type.
  if (!factory || description.type == 0) return kAuErrBadArgument;
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // The size is read before the append, so it equals the new record's position. Duplicates are not
  // refused; searches return the earlier one first.
  state.records.push_back({description, name ? name : "", version, factory, state.records.size()});
  return kAuNoErr;
}

// Pass null to start, then each result to continue, until null comes back. Records appended
// between calls are still reached.
Component FindNextComponent(Component after, const ComponentDescription& description) {
  // Must come before the lock: loading registers components, and that takes the same non-recursive
  // mutex.
  EnsureLoaded();
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  for (std::size_t i = after ? after->index + 1 : 0; i < state.records.size(); ++i) {
    if (Matches(state.records[i].description, description)) return &state.records[i];
  }
  return nullptr;
}

Status GetComponentDescription(Component component, ComponentDescription* out) {
  if (!component || !out) return kAuErrBadArgument;
  *out = component->description;
  return kAuNoErr;
}

// False, with *out untouched, also when the component was registered without a name.
bool CopyComponentName(Component component, std::string* out) {
  if (!component || !out || component->name.empty()) return false;
  *out = component->name;
  return true;
}

Status GetComponentVersion(Component component, uint32_t* out) {
  if (!component || !out) return kAuErrBadArgument;
  *out = component->version;
  return kAuNoErr;
}

// The new unit is not yet initialized and belongs to the caller, who ends it with
// DisposeInstance(). If the factory returns null, *out is null too.
Status NewInstance(Component component, UnitRef* out) {
  if (!component || !out) return kAuErrBadArgument;
  *out = component->factory(component->description);
  return *out ? kAuNoErr : kAuErrFailedInitialization;
}

Status DisposeInstance(UnitRef unit) {
  if (!unit) return kAuErrBadArgument;
  delete unit;
  return kAuNoErr;
}

Status Initialize(UnitRef unit) { return unit ? unit->initialize() : kAuErrBadArgument; }
Status Uninitialize(UnitRef unit) { return unit ? unit->uninitialize() : kAuErrBadArgument; }

Status GetPropertyInfo(UnitRef unit, PropertyID id, Scope scope, Element element, uint32_t* size, bool* writable) {
  return unit ? unit->getPropertyInfo(id, scope, element, size, writable) : kAuErrBadArgument;
}
Status GetProperty(UnitRef unit, PropertyID id, Scope scope, Element element, void* data, uint32_t* size) {
  // Checked here because EffectBase::getProperty() uses both pointers without testing them.
  if (!unit || !data || !size) return kAuErrBadArgument;
  return unit->getProperty(id, scope, element, data, size);
}
Status SetProperty(UnitRef unit, PropertyID id, Scope scope, Element element, const void* data, uint32_t size) {
  return unit ? unit->setProperty(id, scope, element, data, size) : kAuErrBadArgument;
}
Status GetParameter(UnitRef unit, ParameterID id, Scope scope, Element element, float* value) {
  if (!unit || !value) return kAuErrBadArgument;
  return unit->getParameter(id, scope, element, value);
}
Status SetParameter(UnitRef unit, ParameterID id, Scope scope, Element element, float value) {
  return unit ? unit->setParameter(id, scope, element, value) : kAuErrBadArgument;
}
Status Render(UnitRef unit, RenderFlags* flags, const TimeStamp* time, uint32_t bus, uint32_t frames,
              BufferList* io) {
  // Flags may be null, but EffectBase::render() dereferences time when it calls process().
  if (!unit || !time || !io) return kAuErrBadArgument;
  return unit->render(flags, time, bus, frames, io);
}

}  // namespace au
