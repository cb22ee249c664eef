#!/usr/bin/env bash
# Installs what is missing, builds everything, starts a Firebird server on 127.0.0.1 and runs the
# whole test suite (embedded and server database tests, network tests against the local HTTPS test
# server, offscreen UI tests), then the fuzzers for a short budget and a build without the GUI.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTA_BUILD_DIR:-$here/build-test}"
bash "$here/.ci/install-deps" --server

# A Firebird server on loopback for the server variant of the database tests (no systemd needed).
fbpw="$(openssl rand -hex 12)"
export KESTA_TEST_FB_PASSWORD="$fbpw"
export KESTA_TEST_FB_DIR=/var/lib/kesta-test
SUDO=""; if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
$SUDO mkdir -p "$KESTA_TEST_FB_DIR"
$SUDO chown firebird:firebird "$KESTA_TEST_FB_DIR"
$SUDO /etc/init.d/firebird3.0 stop >/dev/null 2>&1 || true
printf "create or alter user SYSDBA password '%s' using plugin Srp;\ncommit;\n" "$fbpw" \
  | $SUDO isql-fb -q -user SYSDBA /var/lib/firebird/3.0/system/security3.fdb
$SUDO /etc/init.d/firebird3.0 start
fb_up=0
for _ in $(seq 1 30); do
  if (echo > /dev/tcp/127.0.0.1/3050) 2>/dev/null; then fb_up=1; break; fi
  sleep 1
done
if (( ! fb_up )); then
  echo "test.sh: the Firebird server did not start listening on 127.0.0.1:3050 within 30 seconds" >&2
  exit 1
fi

# ccache lets the build without the GUI below reuse the objects of this one (and a later run those of
# an earlier clone: paths are taken relative to the source folder).
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTA_TEST_FB_SERVER=127.0.0.1 "${launcher[@]}" >/dev/null
cmake --build "$build"

export XDG_RUNTIME_DIR="$(mktemp -d)"
chmod 700 "$XDG_RUNTIME_DIR"
set +e
ctest --test-dir "$build" --output-on-failure -j2 2>&1 | tee "$build/ctest.log"
status=${PIPESTATUS[0]}
set -e

# The core and kesta-cli build without the GUI, and kesta-cli links no Qt Widgets.
nogui="$build-nogui"
cmake -S "$here" -B "$nogui" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTA_GUI=OFF -DKESTA_TESTS=OFF -DKESTA_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$nogui" --target kesta-cli
if ldd "$nogui/src/app/kesta-cli" | grep -qi widgets; then
  echo "kesta-cli links Qt Widgets" >&2
  status=1
fi
"$nogui/src/app/kesta-cli" --help >/dev/null

# Fuzzers: a short run of each reader of outside data.
if [[ -f "$here/fuzz/run.sh" ]]; then
  bash "$here/fuzz/run.sh" "${KESTA_FUZZ_SECONDS:-30}" || status=1
fi
# The test count once more, last, in the plain form.
summary=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$build/ctest.log" | tail -n 1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
if [[ -n "$total" && -n "$failed" ]]; then
  echo "tests: $((total - failed)) passed, $failed failed"
fi
exit $status
