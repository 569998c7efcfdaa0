#!/usr/bin/env bash
# The tests' private PipeWire server (tests/pipewire/tandrel-test.conf): no
# hardware, no session manager, no D-Bus, in a temporary runtime folder.
#
# Sourced (scripts/test.sh): pipewire_test_server_start starts it and exports
# PIPEWIRE_RUNTIME_DIR / PIPEWIRE_REMOTE so that every
# test reaches it; pipewire_test_server_stop stops it and removes the folder.
# Run directly with a command, it runs the command against a fresh server:
#   scripts/pipewire-test-server.sh ctest --preset default -L pipewire

pipewire_test_server_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pipewire_test_server_pid=""
pipewire_test_server_dir=""
pipewire_test_server_awake_pid=""

pipewire_test_server_start() {
  if ! command -v pipewire >/dev/null 2>&1; then
    echo "pipewire is not installed: the PipeWire tests will skip" >&2
    return 0
  fi
  pipewire_test_server_dir="$(mktemp -d "${TMPDIR:-/tmp}/tandrel-pipewire.XXXXXX")"
  export PIPEWIRE_RUNTIME_DIR="$pipewire_test_server_dir"
  export PIPEWIRE_REMOTE="pipewire-0"
  # Nothing of the session's own audio setup may leak in.
  unset PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME PIPEWIRE_PROPS
  env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$pipewire_test_server_dir" \
    pipewire -c "$pipewire_test_server_root/tests/pipewire/tandrel-test.conf" \
    >"$pipewire_test_server_dir/server.log" 2>&1 &
  pipewire_test_server_pid=$!
  # A low-latency audio machine keeps its cores out of deep idle: on a
  # virtual machine an idle core halts, and waking it costs the host's time,
  # often more than the 1.3 ms of the graph's 64-frame cycle, so an idle
  # machine broke the tests' players at their own sinks several times a
  # second. Where the machine allows it (root), a CPU latency request of 0
  # (`/dev/cpu_dma_latency`) holds for as long as the server runs.
  if [ -w /dev/cpu_dma_latency ]; then
    bash -c 'printf 0 >&3 && exec tail --pid="$1" -f /dev/null' _ "$pipewire_test_server_pid" \
      3>/dev/cpu_dma_latency </dev/null >/dev/null 2>&1 &
    pipewire_test_server_awake_pid=$!
  fi
  for _ in $(seq 1 100); do
    if pw-cli info 0 >/dev/null 2>&1; then
      return 0
    fi
    if ! kill -0 "$pipewire_test_server_pid" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "the test PipeWire server did not start:" >&2
  cat "$pipewire_test_server_dir/server.log" >&2 || true
  pipewire_test_server_stop
  return 1
}

pipewire_test_server_stop() {
  if [ -n "$pipewire_test_server_pid" ]; then
    kill "$pipewire_test_server_pid" 2>/dev/null || true
    wait "$pipewire_test_server_pid" 2>/dev/null || true
    pipewire_test_server_pid=""
  fi
  if [ -n "$pipewire_test_server_awake_pid" ]; then
    kill "$pipewire_test_server_awake_pid" 2>/dev/null || true
    wait "$pipewire_test_server_awake_pid" 2>/dev/null || true
    pipewire_test_server_awake_pid=""
  fi
  if [ -n "$pipewire_test_server_dir" ]; then
    rm -rf "$pipewire_test_server_dir"
    pipewire_test_server_dir=""
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  trap pipewire_test_server_stop EXIT
  pipewire_test_server_start
  "$@"
fi
