// One line telling the user which audio system the application runs on
// (the session's PipeWire server, or simulated devices when none answered),
// set once at launch and shown in the settings sheet. Main thread only.
#pragma once

#include <QString>

namespace tandrel {

void setAudioSystemNote(const QString& note);
// "" until set.
QString audioSystemNote();

}  // namespace tandrel
