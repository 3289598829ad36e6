#!/bin/bash
# The package installed by dpkg into a throw-away root (its maintainer
# scripts run without a chroot): `zorvik --version`, `zorvik health`,
# `zorvik setup` and `zorvik --browser` run from there against the fake model
# server, with their resources from the package and the application home in
# the user's state folder; `zorvik --uninstall` leaves the copy to the package
# manager; remove and purge take the program and keep the user's data.
# Usage: installed_test.sh PACKAGE_DIR FAKE_MODEL_SERVER
set -u
package_dir=$1
fake=$2
work=$(mktemp -d)
pids=""
trap 'for pid in $pids; do kill "$pid" 2>/dev/null; done; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $1"; cat "$work/out" "$work/err" 2>/dev/null; failures=$((failures + 1)); }
debs=("$package_dir"/zorvik_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single package in $package_dir"; exit 1; }
deb=${debs[0]}

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() {
  PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null "$@" > "$work/out" 2> "$work/err"
}
dpkg_root --install "$deb" || { fail "dpkg --install"; exit 1; }
zorvik="$root/usr/bin/zorvik"
# A "config" folder two levels above the program (here the root) is what the
# home probe of a copy from source takes for an application home; a packaged
# copy must not look there.
mkdir -p "$root/config"

# A user with a clean environment: the home comes from the XDG folders.
user="$work/user"
mkdir -p "$user"
unset ZORVIK_HOME ZORVIK_CONFIG XDG_STATE_HOME XDG_DATA_HOME
export HOME="$user" PATH="/usr/bin:/bin"
app_home="$user/.local/state/Zorvik"
# A mark in the installed page, which the source tree's page lacks: the
# program must serve its own copy.
echo "<!-- installed copy -->" >> "$root/usr/share/zorvik/ui/index.html"
touch "$work/before"

"$fake" --port 0 > "$work/fake.out" 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do
  url=$(sed -n 's/^fake model server on //p' "$work/fake.out")
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || { echo "FAIL: the fake model server did not start"; exit 1; }
mkdir -p "$app_home/config"
cat > "$app_home/config/zorvik.json" <<JSON
{"schema_version": 14, "models": {"ollama_url": "$url"}}
JSON

"$zorvik" --version > "$work/out" 2> "$work/err" || fail "--version: exit $?"
[ "$(cat "$work/out")" = "$(dpkg-deb -f "$deb" Version | tr -d '~')" ] || fail "--version prints $(cat "$work/out")"

"$zorvik" health > "$work/out" 2> "$work/err" || fail "health: exit $?"
# The fake server answers as Ollama with its models.
jq -e '.ollama == true and (.ollama_models | index("llama3.2:3b")) != null' "$work/out" > /dev/null ||
  fail "health: the fake model server was not reached"

# No Ollama on this search path: the setup says where to get it; the copy
# counts as the packaged build.
"$zorvik" setup > "$work/out" 2> "$work/err" || fail "setup: exit $?"
[ "$(jq -r '.frozen' "$work/out")" = true ] || fail "setup: a packaged copy is not frozen"
if ! command -v ollama > /dev/null; then
  [ "$(jq -r '.components[] | select(.id == "ollama") | .detail_key' "$work/out")" = \
    setup.component.ollama.get_linux ] || fail "setup: no word on getting Ollama"
fi

"$zorvik" --browser --port 0 > "$work/browser.out" 2> "$work/browser.err" &
browser=$!
pids="$pids $browser"
for _ in $(seq 100); do grep -q "^Zorvik: http://127.0.0.1:" "$work/browser.out" 2>/dev/null && break; sleep 0.1; done
page=$(sed -n 's/^Zorvik: \(http:\/\/127.0.0.1:[0-9]*\)\/#token=[0-9a-f]*$/\1/p' "$work/browser.out")
token=$(sed -n 's/^Zorvik: http:\/\/127.0.0.1:[0-9]*\/#token=\([0-9a-f]*\)$/\1/p' "$work/browser.out")
if [ -z "$page" ]; then
  fail "--browser printed no address: $(cat "$work/browser.out" "$work/browser.err")"
else
  curl -s --noproxy '*' "$page/" > "$work/page" || fail "--browser: the page did not load"
  cmp -s "$work/page" "$root/usr/share/zorvik/ui/index.html" || fail "--browser serves another page than the package's"
  answer=$(curl -s --noproxy '*' -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data '["ar"]' "$page/api/get_locale_catalog")
  case "$answer" in '{"result":{'*) ;; *) fail "--browser: the bridge answered $answer" ;; esac
fi
kill -TERM "$browser" 2>/dev/null
wait "$browser" 2>/dev/null

# The program wrote only into the user's application home.
[ -d "$app_home/data" ] || fail "no application home data in $app_home"
find "$root/usr" -newer "$work/before" | grep . && fail "the program wrote into its installed folders"

"$zorvik" --uninstall --silent > "$work/out" 2> "$work/err"
[ $? -eq 1 ] || fail "--uninstall on a packaged copy: expected exit 1"
grep -q "sudo apt remove zorvik" "$work/err" || fail "--uninstall does not name the package manager"
grep -q -F "$app_home" "$work/err" || fail "--uninstall does not say where the data stays"
[ -x "$zorvik" ] || fail "--uninstall removed the program"

dpkg_root --remove zorvik || fail "dpkg --remove"
[ -e "$zorvik" ] || [ -e "$root/usr/share/zorvik" ] && fail "remove left the program or its resources"
[ -f "$app_home/config/zorvik.json" ] || fail "remove took the application home"
dpkg_root --purge zorvik || fail "dpkg --purge"
grep -q -F '~/.local/state/Zorvik' "$work/out" || fail "purge does not say where the data stays"
[ -f "$app_home/config/zorvik.json" ] && [ -d "$app_home/data" ] || fail "purge took the application home"

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
