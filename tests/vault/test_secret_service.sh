#!/bin/sh
# Runs the Secret Service checks inside a private session bus, with a throwaway home and a
# GNOME Keyring unlocked by a throwaway password. Nothing of the user's own keyring is touched.
set -eu
headless="$1"
here="$(cd "$(dirname "$0")" && pwd)"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c '
  printf %s throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec python3 "$0" --headless "$1"
' "$here/test_secret_service.py" "$headless"
