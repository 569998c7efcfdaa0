/*
 * Composes the title and the numbered steps of a preset's setup checklist from the device's name,
 * its plugin nodes and the preset's display title.
 */
#include "pickers/PresetChecklist.h"

namespace tandrel {
namespace {

// Passes the length along because a string_view need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

QString presetChecklistTitle(PresetGuideKind kind) { return qs(kind.displayTitle()) + QStringLiteral(" Setup Checklist"); }

std::vector<ChecklistStep> presetChecklistSteps(const VirtualDeviceModel& device, PresetGuideKind kind) {
  const QString title = qs(kind.displayTitle());
  const QString quotedName = QLatin1Char('"') + QString::fromStdString(device.name) + QLatin1Char('"');
  // The wording of step 3 depends on whether the device has plugin nodes. The quoted name and full
  // stop after it belong to the plugin branch alone, since + binds tighter than the conditional.
  // The banner lays out four rows, so a fifth step here would not be shown there.
  return {
      {QStringLiteral("1."), QStringLiteral("In ") + title + QStringLiteral(" Audio Settings, set Microphone -> ") +
                                 quotedName + QStringLiteral(" (requires Virtual Driver active).")},
      {QStringLiteral("2."), QStringLiteral("Set Speaker inside ") + title +
                                 QStringLiteral(" to your headphones/interface (avoid routing call playback back into "
                                                "Virtual Out to prevent echo).")},
      {QStringLiteral("3."),
       device.vst3Nodes.empty()
           ? QStringLiteral("Direct mode active: Mic routes straight to Virtual Out. Click + Add in Plugin Rack anytime "
                            "to insert EQ/Compression.")
           : QStringLiteral("Click any plugin preview card in the center rack to adjust your EQ/plugins; audio flows "
                            "Mic -> Plugin -> ") +
                 quotedName + QLatin1Char('.')},
      {QStringLiteral("4."),
       QStringLiteral("For low latency (<10 ms green), use 64 or 128 samples in the top-right RTL pill.")},
  };
}

}  // namespace tandrel
