/*
 * Keeps one process-wide text, empty until setAudioSystemNote() replaces it; audioSystemNote()
 * returns a copy.
 */
#include "shell/AudioSystemNote.h"

namespace tandrel {

namespace {
QString& note() {
  static QString text;
  return text;
}
}  // namespace

void setAudioSystemNote(const QString& text) { note() = text; }
QString audioSystemNote() { return note(); }

}  // namespace tandrel
