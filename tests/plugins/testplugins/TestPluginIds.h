/*
 * Gives the test classes fixed 16-byte IDs that the modules and the tests can both compute, along
 * with the texts and sizes they compare. A module number and a class index go through MakeId to
 * form an ID, and IdHex turns an ID into text. The wide module derives its IDs and names from a
 * running index instead of listing them. IDs within a module must differ, because the factory
 * creates the first class whose ID matches.
 */
#pragma once
// Class IDs, names and versions of the test plug-ins, shared with the tests.

#include <cstdint>
#include <cstdio>
#include <string>

namespace tandrel_test {

struct ClassId {
  uint8_t bytes[16];
};

// Module and index are stored twice, in bytes 4 and 5 and again in bytes 14 and 15; the other
// bytes are the same in each ID made here.
constexpr ClassId MakeId(uint8_t module, uint8_t index) {
  return ClassId{{0x7A, 0x4E, 0xD1, 0x30, module, index, 0x11, 0xEE, 0x8B, 0x5C, 0x00, 0x1A, 0x2B, 0x3C,
                  module, index}};
}

// Writes the bytes in storage order as 32 upper-case digits, so 0x0A becomes "0A". The buffer
// holds two digits and the terminating null.
inline std::string IdHex(const ClassId& id) {
  std::string text;
  char digits[3];
  for (uint8_t byte : id.bytes) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    text += digits;
  }
  return text;
}

// Module numbers.
enum : uint8_t {
  // The numbers count up from 1 and become part of the class IDs, so inserting one in the middle
  // changes the IDs of the modules after it.
  kGainModule = 1,
  kLatencyModule,
  kMultiModule,
  kQuirksModule,
  kWideModule,
  kForkModule,
  kAraModule,
  kNoEffectModule,
  kCrashModule,
  kHangModule,
  kEditorModule,
};

inline constexpr ClassId kGainId = MakeId(kGainModule, 1);
inline constexpr ClassId kGainControllerId = MakeId(kGainModule, 2);
inline constexpr ClassId kLatencyId = MakeId(kLatencyModule, 1);
inline constexpr ClassId kMultiBetaId = MakeId(kMultiModule, 1);
inline constexpr ClassId kMultiAlphaId = MakeId(kMultiModule, 2);
inline constexpr ClassId kMultiControllerId = MakeId(kMultiModule, 3);
inline constexpr ClassId kMultiGammaId = MakeId(kMultiModule, 4);
inline constexpr ClassId kQuirkMonoId = MakeId(kQuirksModule, 1);
inline constexpr ClassId kQuirkSixId = MakeId(kQuirksModule, 2);
inline constexpr ClassId kQuirkStereoFallbackId = MakeId(kQuirksModule, 3);
inline constexpr ClassId kQuirkRefusesSetupId = MakeId(kQuirksModule, 4);
inline constexpr ClassId kQuirkRefusesActivationId = MakeId(kQuirksModule, 5);
inline constexpr ClassId kQuirkNoProcessorId = MakeId(kQuirksModule, 6);
inline constexpr ClassId kQuirkStatelessId = MakeId(kQuirksModule, 7);
inline constexpr ClassId kQuirkSideChainId = MakeId(kQuirksModule, 8);
inline constexpr ClassId kForkId = MakeId(kForkModule, 1);
inline constexpr ClassId kAraId = MakeId(kAraModule, 1);
inline constexpr ClassId kNoEffectControllerId = MakeId(kNoEffectModule, 1);
inline constexpr ClassId kEditorFixedId = MakeId(kEditorModule, 1);
inline constexpr ClassId kEditorSmallId = MakeId(kEditorModule, 2);
inline constexpr ClassId kEditorResizableId = MakeId(kEditorModule, 3);
inline constexpr ClassId kEditorRunLoopId = MakeId(kEditorModule, 4);
inline constexpr ClassId kEditorXErrorId = MakeId(kEditorModule, 5);
inline constexpr ClassId kEditorRefusesX11Id = MakeId(kEditorModule, 6);

// What the editor views paint (0xRRGGBB) and how large they are.
inline constexpr uint32_t kEditorPaint = 0x20C040;
inline constexpr int kEditorWidth = 300;
inline constexpr int kEditorHeight = 200;

// The wide module: many classes with long texts, so that its class list is
// larger than a pipe holds.
inline constexpr int kWideClassCount = 400;
inline ClassId WideId(int index) {
  ClassId id = MakeId(kWideModule, static_cast<uint8_t>(index & 0xFF));
  // The index does not fit in one byte, so its high part goes into byte 10. Index 300 is 0x12C:
  // the low byte 0x2C goes through MakeId and byte 10 becomes 1. Without this, 300 would have the
  // same ID as 44.
  id.bytes[10] = static_cast<uint8_t>(index >> 8);
  return id;
}
inline std::string WideName(int index) {
  char text[64];
  // Four padded digits keep the names in index order when sorted as text, and the result of 54
  // characters fits the buffer with its null.
  std::snprintf(text, sizeof text, "Wide Effect %04d with a long class name to fill a line", index);
  return text;
}
inline constexpr const char* kWideVendor = "Tandrel Test Vendor With A Rather Long Name For Width";
inline constexpr const char* kWideSubCategories = "Fx|Spatial|Surround|Mastering";
inline constexpr const char* kWideVersion = "10.20.30.40";

inline constexpr const char* kTestVendor = "Tandrel Tests";
inline constexpr const char* kMultiFactoryVendor = "Tandrel Multi Factory";

}  // namespace tandrel_test
