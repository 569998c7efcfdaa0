# Writes the digest of the driver bundle BUNDLE into the source file OUTPUT,
# computed as qev::bridge::BundleDigest and the installation's administrator
# script compute it at run time.
set(digest "")
if(EXISTS "${BUNDLE}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${BUNDLE}" "${BUNDLE}/*")
  list(SORT files)
  set(lines "")
  foreach(f IN LISTS files)
    file(SHA256 "${BUNDLE}/${f}" one)
    string(APPEND lines "${f}\n${one}\n")
  endforeach()
  if(files)
    string(SHA256 digest "${lines}")
  endif()
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT
"// Generated at build time from the driver bundle built with the application.
#include \"BundleDigest.h\"

const char* qev::bridge::BuiltDriverDigest() { return \"${digest}\"; }
")
