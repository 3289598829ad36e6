#!/bin/sh
# zorvik models against the fake model server: a cut pull fails as
# incomplete and the next one resumes and completes, then list, bench,
# remove (declined without a terminal, done with --yes), and Ctrl-C during
# a stalled pull (exit 130).
# Usage: models_test.sh PATH_TO_ZORVIK PATH_TO_FAKE_MODEL_SERVER
set -u
zorvik=$1
fake=$2
home=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  rm -rf "$home"
}
trap cleanup EXIT
export ZORVIK_HOME="$home" HOME="$home"
unset ZORVIK_CONFIG OLLAMA_MODELS
mkdir -p "$home/config"
failures=0
fail() { echo "FAIL: $1"; cat "$home/out" "$home/err" 2>/dev/null; failures=$((failures + 1)); }

# Starts a fake server with the given options; sets $url.
start_fake() {
  "$fake" --port 0 "$@" > "$home/fake.out" 2>&1 &
  pids="$pids $!"
  for _ in $(seq 100); do
    url=$(sed -n 's/^fake model server on //p' "$home/fake.out")
    [ -n "$url" ] && break
    sleep 0.05
  done
  cat > "$home/config/zorvik.json" <<JSON
{"schema_version": 14, "models": {"ollama_url": "$url"}}
JSON
}
run() {  # run WANTED_EXIT DESCRIPTION ARGS...
  want=$1; what=$2; shift 2
  "$zorvik" models "$@" > "$home/out" 2> "$home/err" < /dev/null
  got=$?
  [ "$got" = "$want" ] || fail "$what: exit $got, expected $want"
}
contains() {  # contains FILE TEXT DESCRIPTION
  grep -qF -- "$2" "$home/$1" || fail "$3: no '$2'"
}

start_fake --pull-fault cut --pull-fault-at 2500000
run 1 "cut pull" pull qwen2.5-coder:7b
contains err "انقطع تنزيل النموذج قبل اكتماله؛ يمكن استئنافه لاحقاً" "incomplete message"
grep -q '"percent":100' "$home/out" && fail "a cut pull showed 100 %"
run 0 "resumed pull" pull qwen2.5-coder:7b
tail -n 1 "$home/out" | grep -qF '"ok":true' || fail "result line"
tail -n 1 "$home/out" | grep -qF '"disk_checked":false' || fail "no local store: disk not checked"
run 0 "list" list --json
contains out '"name": "qwen2.5-coder:7b"' "pulled model listed"
run 0 "bench" bench qwen2.5-coder:7b
contains err "generation" "benchmark stages"
grep -qF '"model": "qwen2.5-coder:7b"' "$home/data/model-benchmarks.json" || fail "benchmark recorded"
run 1 "remove without a terminal" remove qwen2.5-coder:7b
contains err "Not removed" "declined"
run 0 "remove --yes" remove qwen2.5-coder:7b --yes
run 0 "list after removal" list --json
grep -qF 'qwen2.5-coder:7b' "$home/out" && fail "removed model still listed"
run 1 "bad name" pull "a/../../etc"
contains err "اسم النموذج غير صالح" "name refused"

start_fake --pull-fault stall --pull-fault-at 1000000
"$zorvik" models pull stalled:1b --json > "$home/out" 2> "$home/err" < /dev/null &
puller=$!
for _ in $(seq 100); do
  [ -s "$home/out" ] && break
  sleep 0.05
done
sleep 0.3
kill -INT "$puller"
wait "$puller"
got=$?
[ "$got" = 130 ] || fail "Ctrl-C during a stall: exit $got, expected 130"
contains err "أُلغي تنزيل النموذج بأمان؛ يمكن استئنافه لاحقاً" "cancel message"

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
