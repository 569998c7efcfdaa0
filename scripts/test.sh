#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the release build, then
# the AddressSanitizer/UBSan build of the real-time and parsing libraries,
# then the ThreadSanitizer tests.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
jobs="$(nproc)"

bash "$here/setup.sh"
cd "$root"
ctest --preset default -j "$jobs"

for preset in asan tsan; do
  cmake --preset "$preset" -G Ninja >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
