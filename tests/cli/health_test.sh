#!/bin/sh
# `zorvik health` and `zorvik providers` change nothing: a configured MCP
# server is listed as not started and never started, and no database is
# created (so no task can be recovered).
# Usage: health_test.sh PATH_TO_ZORVIK PATH_TO_MCP_FIXTURE_SERVER
set -u
zorvik=$1
fixture=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export ZORVIK_HOME="$home"
unset ZORVIK_CONFIG
mkdir -p "$home/config"
dead="http://127.0.0.1:9"
cat > "$home/config/zorvik.json" <<JSON
{"schema_version": 14,
 "models": {"ollama_url": "$dead", "llama_cpp_url": "$dead/v1", "vllm_url": "$dead/v1", "timeout_seconds": 3},
 "mcp_servers": [{"name": "fixture", "command": "$fixture", "args": ["--pid-file=$home/started.pid"]}]}
JSON
failures=0
fail() { echo "FAIL: $1"; cat "$home/out" "$home/err"; failures=$((failures + 1)); }

for command in health "providers --local" providers; do
  # shellcheck disable=SC2086
  "$zorvik" $command > "$home/out" 2> "$home/err" || fail "$command: exit $?"
  [ -e "$home/started.pid" ] && fail "$command started the MCP server"
  [ -e "$home/data/zorvik.db" ] && fail "$command created the database"
done
"$zorvik" health > "$home/out" 2> "$home/err"
grep -q '"state": "not started"' "$home/out" || fail "health: the server is not listed as not started"
grep -q '"read_text_file"' "$home/out" || fail "health: the built-in tools are not listed"

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
