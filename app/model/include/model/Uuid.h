#pragma once

#include <string>

namespace tandrel {

// A new random (version 4) UUID in its canonical text form: 36 characters,
// upper-case hexadecimal digits, hyphens after the 8th, 12th, 16th and 20th
// digit. Safe to call from any thread.
std::string newUUIDText();

}  // namespace tandrel
