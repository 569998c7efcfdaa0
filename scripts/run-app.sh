#!/usr/bin/env bash
# Sets up the machine, builds, and runs the application.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/setup.sh"
exec "$(dirname "$here")/build/default/app/tandrel" "$@"
