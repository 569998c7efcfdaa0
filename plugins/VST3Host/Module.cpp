/*
 * Finds VST 3 modules on disk, loads them and turns their class descriptions into UTF-8 records. A
 * search yields paths; Module::create resolves a path to a shared library, loads it, runs its
 * entry function and wraps the factory it returns. The wrapper then lists classes, converting each
 * from whichever form the factory supplies. Teardown runs the same steps backwards, and a load
 * that fails halfway goes through the same destructor.
 */
#include "VST3Host/Module.h"

#include <dlfcn.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "VST3Host/Uid.h"

namespace fs = std::filesystem;
using namespace Steinberg;

namespace qev::vst3 {
namespace {

// Reads a fixed-size character field that a plug-in may not have terminated.
std::string FieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// Writes one code point as one to four bytes, with the lead byte showing the length. U+00E9 takes
// the second branch and becomes C3 A9; U+20AC takes the third and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Empty parts are dropped, so "Fx||Delay|" gives "Fx" and "Delay". The loop ends because a missing
// bar counts as one at the end of the text, which moves start past the size.
std::vector<std::string> SplitSubCategories(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t bar = text.find('|', start);
    if (bar == std::string::npos) bar = text.size();
    if (bar > start) parts.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  return parts;
}

// The architecture folder name of this machine, as used in bundle folders.
std::string ArchitectureFolder() {
  utsname info{};
  std::string machine = uname(&info) == 0 ? info.machine : "x86_64";
  // Folds i486, i586, i686 and the like into the one folder name "i386".
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") machine = "i386";
  return machine + "-linux";
}

bool HasModuleExtension(const fs::path& path) { return path.extension() == ".vst3"; }

void FindModulesIn(const fs::path& folder, int depth, std::vector<std::string>& out) {
  // Nested folders are searched, but not without end (symbolic link loops).
  if (depth > 16) return;
  // Errors are collected here instead of thrown: a folder that is missing or unreadable just ends
  // the listing, and the search goes on elsewhere.
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const fs::path& path = entry.path();
    bool isFolder = entry.is_directory(ec);
    // The extension is tested before descending, so a bundle is reported whole and the libraries
    // inside it are not searched. A plain file with the extension counts as a single-file module.
    if (HasModuleExtension(path) && (isFolder || entry.is_regular_file(ec))) {
      out.push_back(path.string());
    } else if (isFolder) {
      FindModulesIn(path, depth + 1, out);
    }
  }
}

// Overload for UTF-16 fields, which lets ReadExtended use the same call for both character types.
std::string FieldText(const char16* field, std::size_t units) { return Utf16ToUtf8(field, units); }

// The fields PClassInfo2 and PClassInfoW share; they differ only in the
// character type of the name, vendor and versions.
template <typename Raw>
void ReadExtended(const Raw& raw, ClassInfo& info) {
  std::memcpy(info.cid.data(), raw.cid, info.cid.size());
  info.cardinality = raw.cardinality;
  info.category = FieldText(raw.category, sizeof raw.category);
  // The limit is a count of characters, not sizeof, because the wide form's name takes two bytes
  // per unit.
  info.name = FieldText(raw.name, PClassInfo::kNameSize);
  info.classFlags = raw.classFlags;
  info.subCategories = SplitSubCategories(FieldText(raw.subCategories, sizeof raw.subCategories));
  info.vendor = FieldText(raw.vendor, Raw::kVendorSize);
  info.version = FieldText(raw.version, Raw::kVersionSize);
  info.sdkVersion = FieldText(raw.sdkVersion, Raw::kVersionSize);
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, std::size_t maxUnits) {
  std::string out;
  for (std::size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
    char32_t unit = text[i];
    // A high surrogate followed by a low one forms a single code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600. The bound on i + 1 keeps the look-ahead inside maxUnits.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < maxUnits && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      char32_t low = text[++i];
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Only the unpaired unit is consumed; the unit after it is converted on its own in the next
      // round.
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::string ClassInfo::subCategoriesString() const {
  std::string joined;
  for (const auto& part : subCategories) {
    if (!joined.empty()) joined += '|';
    joined += part;
  }
  return joined;
}

std::string ClassInfo::uidText() const { return qev::FUIDToHex(cid.data()); }

PluginFactory::PluginFactory(IPtr<IPluginFactory> factory) : factory_(std::move(factory)) {}

FactoryInfo PluginFactory::info() const {
  FactoryInfo result;
  if (!factory_) return result;
  PFactoryInfo raw;
  if (factory_->getFactoryInfo(&raw) != kResultOk) return result;
  result.vendor = FieldText(raw.vendor, sizeof raw.vendor);
  result.url = FieldText(raw.url, sizeof raw.url);
  result.email = FieldText(raw.email, sizeof raw.email);
  result.flags = raw.flags;
  return result;
}

std::vector<ClassInfo> PluginFactory::classInfos() const {
  std::vector<ClassInfo> infos;
  if (!factory_) return infos;
  const std::string factoryVendor = info().vendor;
  // These pointers are null when the factory lacks the newer interface, and the loop then falls
  // back to an older form.
  FUnknownPtr<IPluginFactory3> factory3(factory_);
  FUnknownPtr<IPluginFactory2> factory2(factory_);
  const int32 count = factory_->countClasses();
  for (int32 index = 0; index < count; ++index) {
    // The richest form the factory gives for this class: a factory may
    // describe some classes only in an older form.
    ClassInfo info;
    PClassInfoW unicode;
    PClassInfo2 second;
    PClassInfo plain;
    if (factory3 && factory3->getClassInfoUnicode(index, &unicode) == kResultOk) {
      ReadExtended(unicode, info);
    } else if (factory2 && factory2->getClassInfo2(index, &second) == kResultOk) {
      ReadExtended(second, info);
    } else if (factory_->getClassInfo(index, &plain) == kResultOk) {
      std::memcpy(info.cid.data(), plain.cid, info.cid.size());
      info.cardinality = plain.cardinality;
      info.category = FieldText(plain.category, sizeof plain.category);
      info.name = FieldText(plain.name, sizeof plain.name);
    } else {
      // A class that no form describes is left out, so a position in the result can differ from
      // the factory's class index.
      continue;
    }
    if (info.vendor.empty()) info.vendor = factoryVendor;
    infos.push_back(std::move(info));
  }
  return infos;
}

void PluginFactory::setHostContext(FUnknown* context) const {
  if (FUnknownPtr<IPluginFactory3> factory3{factory_}) factory3->setHostContext(context);
}

Module::~Module() {
  // The order matters: the factory's code lives in the library, so its reference must go before
  // ModuleExit and dlclose. ModuleExit runs only if ModuleEntry succeeded.
  factory_ = PluginFactory();
  if (entered_) {
    if (auto exitFn = reinterpret_cast<bool (*)()>(dlsym(library_, "ModuleExit"))) exitFn();
  }
  if (library_) dlclose(library_);
}

std::string Module::sharedLibraryPath(const std::string& modulePath) {
  fs::path path(modulePath);
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return modulePath;
  // "Foo.vst3/" names the same bundle as "Foo.vst3".
  if (!path.has_filename()) path = path.parent_path();
  // On x86_64, "/a/Foo.vst3" becomes "/a/Foo.vst3/Contents/x86_64-linux/Foo.so". The ending is
  // appended as text, so a stem with a dot in it, such as "My.Synth", stays whole.
  return (path / "Contents" / ArchitectureFolder() / path.stem()).string() + ".so";
}

std::shared_ptr<Module> Module::create(const std::string& path, std::string& error) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    error = "module not found: " + path;
    return nullptr;
  }
  const std::string library = sharedLibraryPath(path);
  // The constructor is private, which rules out make_shared. From here on each early return
  // destroys this object, and that undoes whatever has been done so far.
  std::shared_ptr<Module> module(new Module());
  module->path_ = path;
  // RTLD_LOCAL keeps the module's symbols out of the lookup of libraries loaded later; modules
  // tend to export the same names, such as GetPluginFactory.
  module->library_ = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module->library_) {
    const char* reason = dlerror();
    error = reason ? reason : "cannot load " + library;
    return nullptr;
  }
  auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(module->library_, "ModuleEntry"));
  if (!entry) {
    error = "the module does not export ModuleEntry";
    return nullptr;
  }
  if (!entry(module->library_)) {
    error = "the module's ModuleEntry failed";
    return nullptr;
  }
  // Set before the factory is fetched, so that a failure below still runs ModuleExit.
  module->entered_ = true;
  using GetFactoryFn = IPluginFactory* (*)();
  auto getFactory = reinterpret_cast<GetFactoryFn>(dlsym(module->library_, "GetPluginFactory"));
  if (!getFactory) {
    error = "the module does not export GetPluginFactory";
    return nullptr;
  }
  IPluginFactory* factory = getFactory();
  if (!factory) {
    error = "the module gave no factory";
    return nullptr;
  }
  // GetPluginFactory hands over one reference.
  module->factory_ = PluginFactory(owned(factory));
  return module;
}

std::string Module::executableFolder() {
  std::error_code ec;
  // On Linux this link leads to the running program's file, whatever the working directory or the
  // command used to start it.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().string();
}

std::vector<std::string> Module::standardModuleFolders() {
  std::vector<std::string> folders;
  // With HOME unset or empty the user folder is left out, since joining it would give a path
  // relative to the working directory.
  if (const char* home = std::getenv("HOME"); home && *home) {
    folders.push_back((fs::path(home) / ".vst3").string());
  }
  folders.emplace_back("/usr/lib/vst3");
  folders.emplace_back("/usr/local/lib/vst3");
  if (std::string exeFolder = executableFolder(); !exeFolder.empty()) {
    folders.push_back((fs::path(exeFolder) / "vst3").string());
  }
  return folders;
}

std::vector<std::string> Module::getModulePaths() { return findModules(standardModuleFolders()); }

std::vector<std::string> Module::findModules(const std::vector<std::string>& folders) {
  std::vector<std::string> paths;
  // Results are appended without removing duplicates, so a module reachable from two of the
  // folders appears twice.
  for (const auto& folder : folders) FindModulesIn(folder, 0, paths);
  return paths;
}

}  // namespace qev::vst3
