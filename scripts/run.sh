#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop program on the embedded database.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/.ci/install-deps"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTA_TESTS=OFF -DKESTA_BENCH=OFF >/dev/null
cmake --build "$here/build" --target kesta kesta-cli
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display: starting kesta on a virtual one (Xvfb :99)." >&2
  Xvfb :99 -screen 0 1280x800x24 >/dev/null 2>&1 &
  export DISPLAY=:99
  sleep 1
fi
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec "$here/build/src/app/kesta" "$@"
