#!/bin/sh
# `zorvik research` against the fake web server's research site, in a private
# network namespace where the fake listens on a public address (93.184.216.34
# on that namespace's loopback interface), so that its pages pass the
# public-address test without any test hook. Nothing leaves the namespace and
# no name is looked up: every address is a literal.
set -eu
zorvik="$1"
fake="$2"
if [ "${ZORVIK_IN_NETNS:-}" != 1 ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: no private network namespace (needs root)"
    exit 0
  fi
  exec env ZORVIK_IN_NETNS=1 unshare -n sh "$0" "$@"
fi
ip link set lo up
ip addr add 93.184.216.34/32 dev lo
home=$(mktemp -d)
fake_pid=""
run_pid=""
cleanup() {
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

start_fake() {
  [ -n "$fake_pid" ] && { kill "$fake_pid"; wait "$fake_pid" 2>/dev/null || true; }
  "$fake" --research --address 93.184.216.34 --port 8088 "$@" >"$home/fake.out" 2>&1 &
  fake_pid=$!
  for _ in $(seq 1 100); do
    grep -q "fake web server on" "$home/fake.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "the fake web server did not start"; cat "$home/fake.out"; exit 1
}
start_fake
base=http://93.184.216.34:8088
mkdir -p "$home/config"
echo '{"schema_version": 14}' >"$home/config/zorvik.json"
unset BRAVE_SEARCH_API_KEY ZORVIK_BRAVE_SEARCH_URL
export ZORVIK_HOME="$home" ZORVIK_CONFIG="" ZORVIK_METASEARCH_URL="$base/html/"

# The report: claims with their citations, then the sources; the stages on
# standard error. The site is official (else it would give two sources).
status=0
"$zorvik" research "What does zorvik add?" --official-domain 93.184.216.34 --max-sources 12 >"$home/out" 2>"$home/err" || status=$?
[ "$status" = 0 ] || { fail "exit $status with evidence"; cat "$home/err"; }
grep -qF -- "- Zorvik 3 adds offline search for every folder. [[S" "$home/out" || fail "the guide's claim is missing"
grep -qF "]](<$base/guide>)" "$home/out" || fail "the guide's link is not canonical or not inside <...>"
grep -qF "\\[S1\\]\\(https://forged.example/\\)" "$home/out" || fail "the forged citation is not escaped"
grep -q "^Sources:" "$home/out" || fail "no sources list"
grep -qF "(93.184.216.34, fetched)" "$home/out" || fail "no fetched source listed"
grep -qF "also at <$base/mirror/article>" "$home/out" || fail "the mirrored article is not one source"
grep -q "^research: searched 3/3 queries" "$home/err" || fail "no search stage on standard error"
grep -q "^research: fetched [0-9]*/8 pages" "$home/err" || fail "no fetch stage on standard error"
grep -q "^research: extracted " "$home/err" || fail "no extraction stage on standard error"
grep -q "/private\|javascript\|127.0.0.1" "$home/fake.out" && fail "a refused address was requested"
[ "$failures" = 0 ] || { echo "--- stdout"; cat "$home/out"; echo "--- stderr"; cat "$home/err"; }

# JSON: the record with both coverages.
"$zorvik" research "zorvik" --json --max-sources 1000000000 --official-domain "*.93.184.216.34" \
  >"$home/json" 2>"$home/err" || fail "--json exited $?"
grep -q '"verified_coverage": ' "$home/json" || fail "no verified_coverage in the JSON report"

# Excluded by the settings: no source, no evidence, exit 1.
echo '{"schema_version": 14, "research": {"excluded_domains": ["93.184.216.34"]}}' >"$home/config/zorvik.json"
status=0
"$zorvik" research "zorvik" >"$home/out" 2>"$home/err" || status=$?
[ "$status" = 1 ] || fail "exit $status without evidence"
grep -q "^S1 " "$home/out" && fail "an excluded site gave a source"
echo '{"schema_version": 14}' >"$home/config/zorvik.json"

# Every search failing is a failure with its reason, not an empty report.
status=0
ZORVIK_METASEARCH_URL="http://93.184.216.34:9/html/" "$zorvik" research "zorvik" >"$home/out" 2>"$home/err" || status=$?
[ "$status" = 1 ] || fail "exit $status when every search failed"
[ -s "$home/err" ] || fail "no reason for the failed searches"

# Bad command lines.
"$zorvik" research >/dev/null 2>&1 && fail "no question accepted"
"$zorvik" research "x" --recency decade >/dev/null 2>&1 && fail "a bad recency accepted"
"$zorvik" research "x" --max-sources eight >/dev/null 2>&1 && fail "a bad --max-sources accepted"
status=0
"$zorvik" research "   " >/dev/null 2>"$home/err" || status=$?
[ "$status" = 1 ] || fail "a blank question exited $status"

# Ctrl-C while the searches wait: cancelled at once with 130.
start_fake --search-delay-ms 20000
"$zorvik" research "zorvik" >"$home/out" 2>"$home/err" &
run_pid=$!
for _ in $(seq 1 200); do grep -q "GET /html/" "$home/fake.out" && break; sleep 0.05; done
kill -INT "$run_pid"
status=0
wait "$run_pid" || status=$?
run_pid=""
[ "$status" = 130 ] || fail "Ctrl-C exited $status"
[ -s "$home/out" ] && fail "a cancelled run printed a report"

[ "$failures" = 0 ] || exit 1
echo "research command: all checks passed"
