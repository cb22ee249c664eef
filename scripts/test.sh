#!/usr/bin/env bash
# Installs what is missing, builds everything, starts a private Firebird server on 127.0.0.1 and runs the
# whole test suite (embedded and server database tests, network tests against the local HTTPS test
# server, offscreen UI tests), then the fuzzers for a short budget and a build without the GUI.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTA_BUILD_DIR:-$here/build-test}"
# Nothing here installs a system service: the Firebird server package (whose installation starts and
# enables the system's Firebird) is not installed; its server program is unpacked below instead.
bash "$here/.ci/install-deps" --tests
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

# A private Firebird server on loopback for the server variant of the database tests: its own root
# (configuration, security database with a SYSDBA password of its own), port, lock folder and database
# folder, started here and stopped when the script ends. The system's Firebird service, its security
# database and its SYSDBA password are not touched.
fbsys=/usr/lib/x86_64-linux-gnu/firebird/3.0
fbroot="$(mktemp -d "${TMPDIR:-/tmp}/kesta-test-fb.XXXXXX")"
fbpid=""
stop_fb() {
  if [[ -n "$fbpid" ]]; then
    kill "$fbpid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$fbpid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$fbpid" 2>/dev/null || true
    wait "$fbpid" 2>/dev/null || true
  fi
  rm -rf "$fbroot"
}
trap stop_fb EXIT
mkdir -p "$fbroot/lock" "$fbroot/data"
# The server program: the installed one when the machine has it, else taken from its package (the
# version of the installed engine) and unpacked into the private root, never installed.
fbserver=/usr/sbin/firebird
if [[ ! -x "$fbserver" ]]; then
  fbver="$(dpkg-query -W -f='${Version}' firebird3.0-server-core)"
  mkdir -p "$fbroot/deb" && chmod 755 "$fbroot" "$fbroot/deb"
  if ! (cd "$fbroot/deb" && apt-get download -qq "firebird3.0-server=$fbver" 2>/dev/null); then
    $SUDO apt-get update -qq
    (cd "$fbroot/deb" && apt-get download -qq "firebird3.0-server=$fbver")
  fi
  dpkg-deb -x "$fbroot"/deb/firebird3.0-server_*.deb "$fbroot/deb/tree"
  fbserver="$fbroot/deb/tree/usr/sbin/firebird"
fi
cp -r "$fbsys/intl" "$fbroot/intl"
for f in plugins lib UDF firebird.msg plugins.conf; do ln -s "$fbsys/$f" "$fbroot/$f"; done
fbport=""
for p in $(seq 3060 3160); do
  if ! (echo > "/dev/tcp/127.0.0.1/$p") 2>/dev/null; then fbport=$p; break; fi
done
if [[ -z "$fbport" ]]; then
  echo "test.sh: no free port for the test Firebird server" >&2
  exit 1
fi
printf 'RemoteServicePort = %s\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = %s\nServerMode = Super\n' \
  "$fbport" "$fbroot/security3.fdb" > "$fbroot/firebird.conf"
printf 'security.db = %s\n' "$fbroot/security3.fdb" > "$fbroot/databases.conf"
fbpw="$(openssl rand -hex 12)"
printf "create database '%s' user 'SYSDBA';\ncreate user SYSDBA password '%s' using plugin Srp;\ncommit;\n" \
  "$fbroot/security3.fdb" "$fbpw" | FIREBIRD="$fbroot" FIREBIRD_LOCK="$fbroot/lock" isql-fb -q -b
FIREBIRD="$fbroot" FIREBIRD_LOCK="$fbroot/lock" "$fbserver" >"$fbroot/server.log" 2>&1 &
fbpid=$!
fb_up=0
for _ in $(seq 1 30); do
  if (echo > "/dev/tcp/127.0.0.1/$fbport") 2>/dev/null; then fb_up=1; break; fi
  if ! kill -0 "$fbpid" 2>/dev/null; then break; fi
  sleep 1
done
if (( ! fb_up )); then
  echo "test.sh: the test Firebird server did not start listening on 127.0.0.1:$fbport" >&2
  cat "$fbroot/server.log" >&2 || true
  exit 1
fi
export KESTA_TEST_FB_PASSWORD="$fbpw"
export KESTA_TEST_FB_DIR="$fbroot/data"

# ccache lets the build without the GUI below reuse the objects of this one (and a later run those of
# an earlier clone: paths are taken relative to the source folder).
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTA_TEST_FB_SERVER="127.0.0.1/$fbport" "${launcher[@]}" >/dev/null
cmake --build "$build"

export XDG_RUNTIME_DIR="$(mktemp -d)"
chmod 700 "$XDG_RUNTIME_DIR"
# Qt WebEngine (the portal window's tests) cannot start Chromium's sandbox as root.
if [[ $(id -u) -eq 0 ]]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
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

# The Debian package, built from the tested tree. Its programs are checked for the hardening flags as
# packaged, and its contents unpacked: the programs, the update's root helper (root's, 0755) and its
# polkit action naming it, and no maintainer script that starts, enables or restarts a service. Then it
# is installed the way a user does it (apt-get pulls what it depends on; recommendations are left out so
# that nothing stays behind), its kesta-cli run on a fresh home, and removed again -- but only when no
# kesta is installed on this machine: an installed kesta is never replaced or removed, and the unpacked
# package's kesta-cli runs instead. The build tree's programs find their own data folder, so the tests
# above never see an installed copy.
check_package() {
  local deb="$1" tree="$2" ctl="$3" helper=usr/libexec/kesta/kesta-instalar-atualizacao
  local policy=usr/share/polkit-1/actions/br.com.kesta.instalar-atualizacao.policy
  dpkg-deb -x "$deb" "$tree" && dpkg-deb -e "$deb" "$ctl" || return 1
  # The listing is read whole first: grep -q stopping early would break the pipe under pipefail.
  local listing
  listing="$(dpkg-deb -c "$deb")" || return 1
  if ! grep -Eq "^-rwxr-xr-x root/root .* \./$helper\$" <<<"$listing"; then
    echo "package: $helper is missing or not root's 0755" >&2; return 1
  fi
  if ! grep -Eq "^-rw-r--r-- root/root .* \./usr/share/bash-completion/completions/kesta-cli\$" <<<"$listing"; then
    echo "package: the bash completion of kesta-cli is missing" >&2; return 1
  fi
  if ! grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">/$helper</annotate>" "$tree/$policy"; then
    echo "package: $policy does not name /$helper" >&2; return 1
  fi
  for script in preinst postinst prerm postrm; do
    if [[ -e "$ctl/$script" ]] && grep -Eq 'systemctl|invoke-rc\.d|update-rc\.d|deb-systemd|service ' "$ctl/$script"; then
      echo "package: its $script touches a service" >&2; return 1
    fi
  done
  # Qt's pt-BR texts come with it (the standard dialogs' buttons and captions).
  if ! grep -Eq '^Depends:.*[ ,]qt6-translations-l10n(,|$)' "$ctl/control"; then
    echo "package: its Depends lacks qt6-translations-l10n" >&2; return 1
  fi
  # The helper refuses anything but its three arguments (and installs nothing).
  set +e
  "$tree/$helper" --root=/tmp >/dev/null 2>&1
  local rc=$?
  set -e
  if [[ $rc -ne 2 ]]; then
    echo "package: the root helper answered $rc to an option (2 expected)" >&2; return 1
  fi
}
run_cli() {
  env -u KESTA_HOME -u KESTA_CONFIG -u KESTA_DATABASE -u KESTA_RESOURCES HOME="$pkghome" "$@"
}
if (cd "$build" && rm -f kesta_*.deb && cpack -G DEB >/dev/null); then
  deb=$(ls "$build"/kesta_*_amd64.deb)
  unpacked="$(mktemp -d)"
  if ! dpkg-deb -x "$deb" "$unpacked" \
      || ! bash "$here/scripts/check-hardening.sh" "$unpacked/usr/bin/kesta" "$unpacked/usr/bin/kesta-cli"; then
    echo "package: $(basename "$deb"): programs not hardened" >&2
    status=1
  fi
  rm -rf "$unpacked"
  pkghome="$(mktemp -d)"
  pkgtree="$(mktemp -d)"
  pkgctl="$(mktemp -d)"
  kesta_state="$(dpkg-query -W -f='${db:Status-Status}' kesta 2>/dev/null || true)"
  if ! check_package "$deb" "$pkgtree" "$pkgctl"; then
    echo "package: $(basename "$deb") does not hold what it should" >&2
    status=1
  elif [[ -n "$kesta_state" && "$kesta_state" != "not-installed" ]]; then
    echo "package: kesta is installed on this machine ($kesta_state $(dpkg-query -W -f='${Version}' kesta)): not replaced; running the unpacked package instead"
    if run_cli "$pkgtree/usr/bin/kesta-cli" --version && run_cli "$pkgtree/usr/bin/kesta-cli" db status >/dev/null; then
      echo "package: $(basename "$deb") unpacked and its kesta-cli ran"
    else
      echo "package: the unpacked kesta-cli of $(basename "$deb") did not run" >&2
      status=1
    fi
  else
    if DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$deb" >/dev/null \
        && run_cli /usr/bin/kesta-cli --version \
        && run_cli /usr/bin/kesta-cli db status >/dev/null \
        && test -f /usr/share/applications/kesta.desktop && test -d /usr/share/kesta/Schemas_NF-e/NFe \
        && test -x /usr/libexec/kesta/kesta-instalar-atualizacao \
        && test -f /usr/share/polkit-1/actions/br.com.kesta.instalar-atualizacao.policy; then
      echo "package: $(basename "$deb") installed and kesta-cli ran"
    else
      echo "package: $(basename "$deb") did not install or run" >&2
      status=1
    fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -qq kesta >/dev/null || true
  fi
  rm -rf "$pkghome" "$pkgtree" "$pkgctl"
else
  echo "package: cpack -G DEB failed" >&2
  status=1
fi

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
