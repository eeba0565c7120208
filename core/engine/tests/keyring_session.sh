#!/usr/bin/env bash
# Runs the keyring tests (the program given as $1) against a private gnome-keyring in its own
# D-Bus session, then once more with no session bus. Skips, saying why, only when the tools
# are not installed.
set -euo pipefail
bin=$1
for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null; then
    echo "[  SKIPPED ] keyring tests: $tool is not installed (packages dbus-daemon, gnome-keyring, libsecret-tools)"
    exit 0
  fi
done

home=$(mktemp -d /tmp/morvane-keyring-XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"

# A fresh home: unlocking with a password creates the login collection, unlocked, which is
# also the default collection.
HOME=$home XDG_DATA_HOME=$home/share XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run \
  MORVANE_KEYRING_MODE=session DISPLAY= \
  dbus-run-session -- bash -c '
    printf "morvane-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$0" --gtest_filter="KeyringSession*.*"' "$bin"

# No session bus, and nothing to start one from.
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME=$home XDG_RUNTIME_DIR=$home/run \
  MORVANE_KEYRING_MODE=nobus "$bin" --gtest_filter="KeyringNoBus.*"
