// Identity of a driver bundle: a SHA-256 digest over its files, recorded at
// build time for the driver built with this application.
#pragma once

#include <string>

namespace qev::bridge {

// Hex SHA-256 over the lines "<relative path>\n<hex SHA-256 of the file>\n"
// of every regular file below `folder`, in byte order of the paths. "" when
// the folder holds a symbolic link or another non-regular entry, or a file
// cannot be read.
std::string BundleDigest(const std::string& folder);

// The digest of the driver bundle built with this application ("" when the
// build had none).
const char* BuiltDriverDigest();

// True when `folder` is a copy of the driver built with this application.
bool IsBuiltDriverBundle(const std::string& folder);

}  // namespace qev::bridge
