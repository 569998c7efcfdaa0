// The four steps of the checklist that follows a meeting-application preset,
// as texts of the device and the kind.
#pragma once

#include <QString>
#include <vector>

#include "model/DeviceRecords.h"
#include "model/Presets.h"

namespace tandrel {

struct ChecklistStep {
  QString number;  // "1." ... "4."
  QString text;
  bool operator==(const ChecklistStep&) const = default;
};

// The header: the kind's title followed by " Setup Checklist".
QString presetChecklistTitle(PresetGuideKind kind);
// The steps in order; the third depends on whether the device has plug-in
// nodes.
std::vector<ChecklistStep> presetChecklistSteps(const VirtualDeviceModel& device, PresetGuideKind kind);

}  // namespace tandrel
