#!/bin/sh
# with-keyring.sh PROGRAM [ARGS...] - runs PROGRAM inside a private D-Bus session with an unlocked
# gnome-keyring (Secret Service) and a throwaway HOME, then removes everything. KESTA_TEST_KEYRING=1
# tells the program that a keyring is there.
set -eu
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT INT TERM
mkdir -m 700 "$TMP/home" "$TMP/run"
export HOME="$TMP/home" XDG_RUNTIME_DIR="$TMP/run" XDG_DATA_HOME="$TMP/home/.local/share" XDG_CONFIG_HOME="$TMP/home/.config"
export KESTA_TEST_KEYRING=1
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
# The keyring daemon leaves by itself when the session bus goes away.
exec dbus-run-session -- sh -c '
    printf %s "keyring-de-teste" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    exec "$@"' sh "$@"
