#!/bin/sh
# zorvik bridge and zorvik --browser from the outside: exit codes, arguments
# from standard input, and one running Zorvik per application home.
# Usage: bridge_test.sh PATH_TO_ZORVIK
set -u
zorvik=$1
home=$(mktemp -d)
browser_pid=""
cleanup() {
  [ -n "$browser_pid" ] && kill "$browser_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export ZORVIK_HOME="$home"
unset ZORVIK_CONFIG
mkdir -p "$home/config" "$home/bin"
# A fake `ollama` that fails at once: no real server is ever started.
printf '#!/bin/sh\necho started >> "%s/ollama-starts"\nexit 1\n' "$home" > "$home/bin/ollama"
chmod +x "$home/bin/ollama"
export PATH="$home/bin:/usr/bin:/bin"
dead="http://127.0.0.1:9"
cat > "$home/config/zorvik.json" <<JSON
{"schema_version": 14, "models": {"ollama_url": "$dead", "llama_cpp_url": "$dead/v1", "vllm_url": "$dead/v1",
 "timeout_seconds": 3}}
JSON
failures=0
fail() { echo "FAIL: $1"; cat "$home/out" "$home/err"; failures=$((failures + 1)); }
expect() {  # expect CODE DESCRIPTION -- ARGS...
  want=$1; what=$2; shift 3
  "$zorvik" bridge "$@" > "$home/out" 2> "$home/err" < /dev/null
  got=$?
  [ "$got" = "$want" ] || fail "$what: exit $got, expected $want"
}
contains() {  # contains FILE TEXT DESCRIPTION
  grep -qF -- "$2" "$home/$1" || fail "$3: no '$2'"
}

expect 0 "list" -- --list
[ "$(wc -l < "$home/out")" -eq 19 ] || fail "19 methods listed"
[ "$(head -n 1 "$home/out")" = "bootstrap" ] || fail "bootstrap first"
expect 2 "no method" --
expect 2 "list and a method" -- --list bootstrap
expect 2 "unknown method" -- format_disk;                   contains err "unknown method" "unknown method named"
expect 2 "not JSON" -- get_locale_catalog '{bad'
expect 2 "wrong type" -- get_locale_catalog '[1]'
expect 2 "too many" -- get_locale_catalog '["en", "ar"]'
expect 2 "unexpected name" -- get_locale_catalog '{"language": "en"}'
expect 2 "extra words" -- get_locale_catalog '["en"]' more
# Text that is not UTF-8 is refused, not repaired and run.
expect 2 "not UTF-8" -- send_message "$(printf '["hi \377"]')"
printf '["hi \300\257"]' | "$zorvik" bridge send_message - > "$home/out" 2> "$home/err"
[ $? -eq 2 ] || fail "not UTF-8 on standard input: expected exit 2"
expect 2 "a lone surrogate" -- send_message '["hi \ud800"]'
[ -e "$home/data/zorvik.db" ] && fail "bad input built the runtime"

expect 0 "positional" -- get_locale_catalog '["en"]'
cp "$home/out" "$home/english"
printf '{"locale": "en"}' | "$zorvik" bridge get_locale_catalog - > "$home/out" 2> "$home/err"
[ $? -eq 0 ] || fail "arguments from standard input"
cmp -s "$home/out" "$home/english" || fail "standard input and positional differ"
expect 0 "an ok false result is a result" -- send_message '["   "]'
contains out '"ok": false' "empty prompt answered"
expect 1 "a propagated failure" -- load_conversation '["no-such-conversation"]'
contains err "no-such-conversation" "failure named"
expect 0 "empty export" -- export_conversation '["no-such-conversation"]'
contains out "المحادثة فارغة" "empty export message"

# Browser mode holds the home: a second Zorvik on it is refused with exit 3
# and names the holder.
"$zorvik" --browser --port 0 > "$home/browser.out" 2> "$home/browser.err" &
browser_pid=$!
for _ in $(seq 1 100); do grep -q "^Zorvik: http://127.0.0.1:" "$home/browser.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^Zorvik: \(http:\/\/127.0.0.1:[0-9]*\)\/#token=\([0-9a-f]*\)$/\1/p' "$home/browser.out")
token=$(sed -n 's/^Zorvik: http:\/\/127.0.0.1:[0-9]*\/#token=\([0-9a-f]*\)$/\1/p' "$home/browser.out")
[ -n "$url" ] && [ "${#token}" -eq 64 ] || { echo "FAIL: no URL line:"; cat "$home/browser.out" "$home/browser.err"; exit 1; }
expect 3 "second instance" -- get_locale_catalog
contains err "$browser_pid" "holder's process id named"
# A task the holder runs must not be taken for abandoned: nothing of the
# home is touched by the refused one.
before=$(ls -lR --time-style=full-iso "$home/data")
"$zorvik" --browser --port 0 > "$home/out" 2> "$home/err"
[ $? -eq 3 ] || fail "a second browser mode: expected exit 3"
contains err "$browser_pid" "holder named to the second browser mode"
[ "$(ls -lR --time-style=full-iso "$home/data")" = "$before" ] || fail "the refused instance changed the home's data"
answer=$(curl -s --noproxy '*' -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
  --data '["en"]' "$url/api/get_locale_catalog")
case "$answer" in '{"result":{'*) ;; *) echo "FAIL: browser mode after the refusal: $answer"; failures=$((failures + 1));; esac
unauthorised=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -X POST -H "Content-Type: application/json" \
  "$url/api/get_locale_catalog")
[ "$unauthorised" = "401" ] || { echo "FAIL: no token gave $unauthorised"; failures=$((failures + 1)); }
kill -TERM "$browser_pid"
wait "$browser_pid"
status=$?
browser_pid=""
[ "$status" -eq 143 ] || { echo "FAIL: browser mode ended with $status after SIGTERM"; cat "$home/browser.err"; failures=$((failures + 1)); }
expect 0 "the home is free again" -- get_locale_catalog '["en"]'
[ -e "$home/ollama-starts" ] && { echo "FAIL: ollama was started"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
