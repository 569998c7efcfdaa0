#pragma once
// Our stand-in for the platform's audio-unit world: a registry of effect
// components (searched by description, with wildcard fields), instances of
// them with properties, parameters and a pull-model render, and the way
// component libraries in a components folder add their own components.
//
// Every call returns kAuNoErr or an error code. Values are passed as in the
// platform's interface: a property is a block of bytes of a known layout
// (the structures below), a render fills a buffer list.

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace au {

using Status = int32_t;
using PropertyID = uint32_t;
using Scope = uint32_t;
using Element = uint32_t;
using ParameterID = uint32_t;

inline constexpr Status kAuNoErr = 0;
inline constexpr Status kAuErrInvalidProperty = -10879;
inline constexpr Status kAuErrInvalidParameter = -10878;
inline constexpr Status kAuErrInvalidElement = -10877;
inline constexpr Status kAuErrNoConnection = -10876;
inline constexpr Status kAuErrFailedInitialization = -10875;
inline constexpr Status kAuErrTooManyFramesToProcess = -10874;
inline constexpr Status kAuErrInvalidFile = -10871;
inline constexpr Status kAuErrFormatNotSupported = -10868;
inline constexpr Status kAuErrUninitialized = -10867;
inline constexpr Status kAuErrInvalidScope = -10866;
inline constexpr Status kAuErrPropertyNotWritable = -10865;
inline constexpr Status kAuErrInvalidPropertyValue = -10851;
inline constexpr Status kAuErrRenderFailed = -10849;
inline constexpr Status kAuErrBadArgument = -50;

// Four-character codes, first character in the top byte.
constexpr uint32_t FourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}
inline constexpr uint32_t kTypeEffect = FourCC("aufx");
inline constexpr uint32_t kTypeMusicEffect = FourCC("aumf");

// What a component is. In a search, a zero type, subtype or manufacturer
// matches any value.
struct ComponentDescription {
  uint32_t type = 0;
  uint32_t subType = 0;
  uint32_t manufacturer = 0;
  uint32_t flags = 0;
  uint32_t flagsMask = 0;
};

inline constexpr Scope kScopeGlobal = 0;
inline constexpr Scope kScopeInput = 1;
inline constexpr Scope kScopeOutput = 2;

// Properties (scope and element as noted).
enum : PropertyID {
  kPropClassInfo = 0,          // global: plist_t (get: a new dictionary the caller frees; set: copied)
  kPropStreamFormat = 8,       // input/output, element 0: StreamFormat
  kPropLatency = 12,           // global: double, seconds
  kPropMaxFramesPerSlice = 14, // global: uint32_t
  kPropParameterList = 3,      // global: ParameterID[] (size from GetPropertyInfo)
  kPropParameterInfo = 4,      // global, element = parameter id: ParameterInfo
  kPropSetRenderCallback = 23, // input, element 0: RenderCallback
  kPropBypassEffect = 21,      // global: uint32_t, 1 bypassed
  kPropViewFactory = 31,       // global: ViewFactoryInfo (only when the component has its own view)
};

// Linear PCM sample layout.
inline constexpr uint32_t kFormatLinearPCM = FourCC("lpcm");
inline constexpr uint32_t kFormatFlagIsFloat = 0x1;
inline constexpr uint32_t kFormatFlagIsPacked = 0x8;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 0x20;

struct StreamFormat {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t reserved = 0;
};

// One buffer of a buffer list: with non-interleaved formats one channel.
struct Buffer {
  uint32_t channels;
  uint32_t byteSize;
  void* data;
};
static_assert(sizeof(Buffer) == 16);

// A buffer list with room for `count` buffers; declared with one, allocated
// with more.
struct BufferList {
  uint32_t count;
  Buffer buffers[1];
};
static_assert(offsetof(BufferList, buffers) == 8);
constexpr std::size_t BufferListBytes(uint32_t buffers) { return 8 + 16 * std::size_t{buffers}; }

inline constexpr uint32_t kTimeStampSampleTimeValid = 0x1;
struct TimeStamp {
  double sampleTime = 0;
  uint64_t hostTime = 0;
  uint32_t flags = 0;
};

using RenderFlags = uint32_t;
// How a unit pulls its input: fill (or point) the buffers of `io`.
using RenderProc = Status (*)(void* refCon, RenderFlags* flags, const TimeStamp* time, uint32_t bus,
                              uint32_t frames, BufferList* io);
struct RenderCallback {
  RenderProc proc = nullptr;
  void* refCon = nullptr;
};

struct ParameterInfo {
  char name[52] = {};
  float minValue = 0;
  float maxValue = 1;
  float defaultValue = 0;
  uint32_t flags = 0;
};

// A component's own editor: the library to open and the names of exported
// ViewFactory objects in it (the first is used). The strings stay valid while
// the instance lives.
struct ViewFactoryInfo {
  const char* libraryPath = nullptr;
  uint32_t nameCount = 0;
  const char* const* names = nullptr;
};

class Unit;
using UnitRef = Unit*;

// What a view factory exported by a component library looks like. `create`
// returns a new top-level-less QWidget* (as void*) showing the unit, or null.
inline constexpr uint32_t kViewFactoryVersion = 1;
struct ViewFactory {
  uint32_t version;
  void* (*create)(UnitRef unit, double preferredWidth, double preferredHeight);
};

// --- the unit side -----------------------------------------------------------

// An instance of a component, as its component implements it. Units are
// created by the component's factory and used through the functions below.
class Unit {
 public:
  virtual ~Unit() = default;
  virtual Status initialize() = 0;
  virtual Status uninitialize() = 0;
  virtual Status getPropertyInfo(PropertyID id, Scope scope, Element element, uint32_t* size,
                                 bool* writable) = 0;
  virtual Status getProperty(PropertyID id, Scope scope, Element element, void* data, uint32_t* size) = 0;
  virtual Status setProperty(PropertyID id, Scope scope, Element element, const void* data, uint32_t size) = 0;
  virtual Status getParameter(ParameterID id, Scope scope, Element element, float* value) = 0;
  virtual Status setParameter(ParameterID id, Scope scope, Element element, float value) = 0;
  virtual Status render(RenderFlags* flags, const TimeStamp* time, uint32_t bus, uint32_t frames,
                        BufferList* io) = 0;
};

using UnitFactory = Unit* (*)(const ComponentDescription& description);

// --- the registry ------------------------------------------------------------

struct ComponentRecord;
using Component = const ComponentRecord*;

// Adds a component to the registry. `name` is "Maker: Name"; `version` is
// major << 16 | minor << 8 | bugfix. Component libraries call this from
// their registration entry.
Status RegisterComponent(const ComponentDescription& description, const char* name, uint32_t version,
                         UnitFactory factory);

// The registration entry a component library exports:
//   extern "C" void AuComponentLibraryRegister();
inline constexpr const char* kLibraryEntrySymbol = "AuComponentLibraryRegister";

// The folders searched for component libraries (files named *.component):
// the colon-separated list in $AU_COMPONENT_PATH when set, else
// ~/.local/lib/audio-components, /usr/local/lib/audio-components and
// /usr/lib/audio-components. They are loaded once, on the registry's first use.
std::vector<std::string> ComponentFolders();

// Components after `after` (from the start when null) matching `description`.
Component FindNextComponent(Component after, const ComponentDescription& description);
Status GetComponentDescription(Component component, ComponentDescription* out);
// The component's name; false when there is none.
bool CopyComponentName(Component component, std::string* out);
Status GetComponentVersion(Component component, uint32_t* out);

Status NewInstance(Component component, UnitRef* out);
Status DisposeInstance(UnitRef unit);

// --- using a unit ---------------------------------------------------------------

Status Initialize(UnitRef unit);
Status Uninitialize(UnitRef unit);
Status GetPropertyInfo(UnitRef unit, PropertyID id, Scope scope, Element element, uint32_t* size, bool* writable);
Status GetProperty(UnitRef unit, PropertyID id, Scope scope, Element element, void* data, uint32_t* size);
Status SetProperty(UnitRef unit, PropertyID id, Scope scope, Element element, const void* data, uint32_t size);
Status GetParameter(UnitRef unit, ParameterID id, Scope scope, Element element, float* value);
Status SetParameter(UnitRef unit, ParameterID id, Scope scope, Element element, float value);
Status Render(UnitRef unit, RenderFlags* flags, const TimeStamp* time, uint32_t bus, uint32_t frames,
              BufferList* io);

}  // namespace au
