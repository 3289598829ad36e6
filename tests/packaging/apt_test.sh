#!/bin/bash
# The real thing: `apt-get install ./zorvik_….deb`, then remove and purge, as
# root, in a private mount namespace whose /usr, /var and /etc are overlays
# on a scratch file system. apt, dpkg and the triggers (menu, icons, man
# pages) run for real; the machine's own folders never change, and the
# namespace's copy of them disappears with it. The package's dependencies
# must already be installed (they are the build's): nothing is downloaded.
# Usage: apt_test.sh PACKAGE_DIR
# Exit 77 (skipped) where there is no root or no mount namespace.
set -u
package_dir=$(realpath -m "$1")
debs=("$package_dir"/zorvik_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single package in $package_dir"; exit 1; }
deb=$(realpath "${debs[0]}")

if [ -z "${ZORVIK_APT_TEST_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
  unshare -m --propagation private true 2>/dev/null || { echo "skipped: no mount namespace"; exit 77; }
  scratch=$(mktemp -d)
  ZORVIK_APT_TEST_INSIDE="$scratch" unshare -m --propagation private "$0" "$package_dir"
  status=$?
  rmdir "$scratch"
  exit "$status"
fi

# Inside the namespace from here on.
scratch=$ZORVIK_APT_TEST_INSIDE
mount -t tmpfs tmpfs "$scratch" || exit 1
for folder in /usr /var /etc; do
  layer="$scratch/layers$folder"
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=$folder,upperdir=$layer/upper,workdir=$layer/work" "$folder" || exit 1
  # Never go on unless the folder is our overlay.
  findmnt -n -o OPTIONS "$folder" | grep -q -F "upperdir=$layer/upper" || { echo "FAIL: $folder is no overlay"; exit 1; }
done

failures=0
out="$scratch/out"
fail() { echo "FAIL: $1"; cat "$out" 2>/dev/null; failures=$((failures + 1)); }
user="$scratch/user"
mkdir -p "$user"
export HOME="$user" DEBIAN_FRONTEND=noninteractive
unset ZORVIK_HOME ZORVIK_CONFIG XDG_STATE_HOME
app_home="$user/.local/state/Zorvik"
apt() { apt-get -y -q --no-install-recommends -o Acquire::Retries=0 "$@" > "$out" 2>&1; }

apt install "$deb" || fail "apt-get install"
[ "$(dpkg-query -W -f='${Status}' zorvik)" = "install ok installed" ] || fail "zorvik is not installed"
[ "$(command -v zorvik)" = /usr/bin/zorvik ] || fail "zorvik is not on the search path"
zorvik --version > "$out" 2>&1 || fail "zorvik --version"
[ "$(cat "$out")" = "$(dpkg-deb -f "$deb" Version | tr -d '~')" ] || fail "zorvik --version prints $(cat "$out")"
[ -f /usr/share/applications/zorvik.desktop ] || fail "no menu entry"
zorvik config > "$out" 2>&1 || fail "zorvik config"
mkdir -p "$app_home/data" && echo mine > "$app_home/data/notes"

apt remove zorvik || fail "apt-get remove"
[ -e /usr/bin/zorvik ] || [ -e /usr/share/zorvik ] && fail "remove left the program"
[ -f "$app_home/data/notes" ] || fail "remove took the application home"

apt purge zorvik || fail "apt-get purge"
grep -q -F '~/.local/state/Zorvik' "$out" || fail "purge does not say where the data stays"
dpkg-query -W -f='${Status}' zorvik 2>/dev/null | grep -q "installed" && fail "zorvik still known to dpkg"
[ -f "$app_home/data/notes" ] || fail "purge took the application home"

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
