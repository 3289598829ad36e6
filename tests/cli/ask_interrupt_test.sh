#!/bin/sh
# `zorvik ask` stopped with Ctrl-C while the model is still answering: the
# turn ends at once with exit status 130, the steps were printed on standard
# error, and the stopped answer is stored with its mark.
set -eu
zorvik="$1"
fake="$2"
home=$(mktemp -d)
fake_pid=""
ask_pid=""
cleanup() {
  [ -n "$ask_pid" ] && kill "$ask_pid" 2>/dev/null || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
"$fake" --port 0 --delay 30000 >"$home/fake.out" 2>&1 &
fake_pid=$!
for _ in $(seq 1 100); do
  grep -q "fake model server on" "$home/fake.out" 2>/dev/null && break
  sleep 0.05
done
url=$(sed -n 's/^fake model server on //p' "$home/fake.out")
[ -n "$url" ] || { echo "the fake model server did not start"; cat "$home/fake.out"; exit 1; }
mkdir -p "$home/config"
cat >"$home/config/zorvik.json" <<SETTINGS
{"schema_version": 14,
 "models": {"ollama_url": "$url", "llama_cpp_url": "http://127.0.0.1:9/v1", "vllm_url": "http://127.0.0.1:9/v1"}}
SETTINGS
export ZORVIK_HOME="$home" ZORVIK_CONFIG=""
"$zorvik" ask "hello there" >"$home/out" 2>"$home/err" &
ask_pid=$!
# The route is printed once the turn is about to ask the model.
for _ in $(seq 1 200); do
  grep -q "^· Ollama / " "$home/err" 2>/dev/null && break
  sleep 0.05
done
grep -q "^· Ollama / " "$home/err" || { echo "no route step on standard error:"; cat "$home/err"; exit 1; }
sleep 0.3
kill -INT "$ask_pid"
status=0
wait "$ask_pid" || status=$?
ask_pid=""
[ "$status" -eq 130 ] || { echo "expected exit 130, got $status"; cat "$home/err"; exit 1; }
grep -q "\[stopped\]" "$home/err" || { echo "no stopped mark:"; cat "$home/err"; exit 1; }
if command -v sqlite3 >/dev/null; then
  stored=$(sqlite3 "$home/data/zorvik.db" "SELECT metadata FROM messages WHERE role = 'assistant'")
  case "$stored" in
    *'"stopped":true'*) ;;
    *) echo "the stored answer is not marked stopped: $stored"; exit 1 ;;
  esac
fi
echo ok
