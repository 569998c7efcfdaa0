#pragma once
// Loading of VST 3 modules (Linux bundles and single-file modules), their
// factory and the information about the classes a factory offers.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/base/smartpointer.h"

namespace qev::vst3 {

// The category of the classes that are audio effects (processor components).
inline constexpr const char* kAudioEffectClass = "Audio Module Class";

using ClassId = std::array<uint8_t, 16>;

// One class of a module's factory, with the strings converted to UTF-8.
struct ClassInfo {
  ClassId cid{};
  int32_t cardinality = 0;
  std::string category;
  std::string name;
  std::string vendor;   // the factory's vendor when the class names none
  std::string version;
  std::string sdkVersion;
  uint32_t classFlags = 0;
  std::vector<std::string> subCategories;

  // The sub-categories joined by "|", empty when there are none.
  std::string subCategoriesString() const;
  // The class ID as 32 upper-case hexadecimal digits in memory order.
  std::string uidText() const;
};

struct FactoryInfo {
  std::string vendor;
  std::string url;
  std::string email;
  int32_t flags = 0;
};

// A module's class factory. Holds a reference to the factory object.
class PluginFactory {
 public:
  PluginFactory() = default;
  explicit PluginFactory(Steinberg::IPtr<Steinberg::IPluginFactory> factory);

  explicit operator bool() const { return factory_ != nullptr; }
  Steinberg::IPluginFactory* get() const { return factory_.get(); }

  FactoryInfo info() const;
  // Every class in factory order. Uses the richest class information the
  // factory gives for each class (Unicode, then extended, then plain).
  std::vector<ClassInfo> classInfos() const;
  // Hands the host context to a factory that accepts one.
  void setHostContext(Steinberg::FUnknown* context) const;

  // Creates an instance of a class, asking for interface T; empty on failure.
  template <typename T>
  Steinberg::IPtr<T> createInstance(const ClassId& cid) const {
    if (!factory_) return {};
    void* object = nullptr;
    if (factory_->createInstance(reinterpret_cast<Steinberg::FIDString>(cid.data()),
                                 T::iid.toTUID(),
                                 &object) != Steinberg::kResultOk ||
        object == nullptr) {
      return {};
    }
    return Steinberg::owned(static_cast<T*>(object));
  }

 private:
  Steinberg::IPtr<Steinberg::IPluginFactory> factory_;
};

// One loaded module. Loading runs the module's ModuleEntry and takes its
// factory; destruction releases the factory, runs ModuleExit and unloads the
// shared library.
class Module {
 public:
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Loads the module at `path`: a bundle folder
  // <name>.vst3/Contents/<arch>-linux/<name>.so or a single shared library.
  // Returns nothing and sets `error` when it cannot be loaded.
  static std::shared_ptr<Module> create(const std::string& path, std::string& error);

  const PluginFactory& factory() const { return factory_; }
  const std::string& path() const { return path_; }

  // The folder of the running executable; empty when it cannot be found.
  static std::string executableFolder();
  // The standard module folders: the user's ~/.vst3, /usr/lib/vst3,
  // /usr/local/lib/vst3 and the vst3 folder beside the running executable.
  static std::vector<std::string> standardModuleFolders();
  // The modules found in the standard folders.
  static std::vector<std::string> getModulePaths();
  // Every module below the given folders, folder by folder, in name order
  // within a folder. A folder named *.vst3 is a module and is not entered.
  static std::vector<std::string> findModules(const std::vector<std::string>& folders);
  // The shared library inside a bundle folder for this machine's
  // architecture, or the path itself when it is not a folder.
  static std::string sharedLibraryPath(const std::string& modulePath);

 private:
  Module() = default;

  std::string path_;
  void* library_ = nullptr;
  bool entered_ = false;
  PluginFactory factory_;
};

// Converts a UTF-16 string of at most `maxUnits` code units (stopping at the
// first zero) to UTF-8. Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, std::size_t maxUnits);

}  // namespace qev::vst3
