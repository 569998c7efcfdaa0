#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the release build, then
# the AddressSanitizer/UBSan build of the real-time and parsing libraries,
# then the ThreadSanitizer tests. The editor-window tests run on a virtual X
# server, the PipeWire tests on a private PipeWire server, both started here
# for the whole run and stopped at its end, also when it fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
jobs="$(nproc)"
# Reuse compiled objects across the three configurations when ccache is there.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

bash "$here/setup.sh"
cd "$root"

# A virtual X server on the first free display number from 90.
display=90
while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do
  display=$((display + 1))
done
Xvfb ":${display}" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
source "$here/pipewire-test-server.sh"
cleanup() {
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  pipewire_test_server_stop
}
trap cleanup EXIT
for _ in $(seq 1 50); do
  [ -e "/tmp/.X11-unix/X${display}" ] && break
  sleep 0.1
done
if ! kill -0 "$xvfb_pid" 2>/dev/null; then
  echo "the virtual X server did not start" >&2
  exit 1
fi
export DISPLAY=":${display}"

pipewire_test_server_start

ctest --preset default -j "$jobs"

cmake --preset asan -G Ninja >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# The ThreadSanitizer run needs only the tests labelled for it.
cmake --preset tsan -G Ninja >/dev/null
cmake --build --preset tsan -j "$jobs" --target tandrel_tsan_tests
ctest --preset tsan -j "$jobs"
