#!/usr/bin/env bash
# Installs every Debian package the build needs (idempotent, non-interactive),
# then configures and builds the default (release) tree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  # Another install (a desktop's update service, say) may hold apt's locks:
  # wait for it instead of failing. apt waits for the package lock by
  # itself; the package lists' lock is retried here.
  wait_lock=(-o DPkg::Lock::Timeout=900)
  for attempt in $(seq 1 90); do
    if errors=$("${sudo_cmd[@]}" apt-get "${wait_lock[@]}" update -qq 2>&1 >/dev/null); then break; fi
    if ! grep -q "Could not get lock" <<<"$errors" || ((attempt == 90)); then
      echo "$errors" >&2
      exit 1
    fi
    echo "setup: another package install holds apt's lock; waiting..." >&2
    sleep 10
  done
  "${sudo_cmd[@]}" apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

cd "$root"
cmake --preset default -G Ninja >/dev/null
cmake --build --preset default -j "$(nproc)"
