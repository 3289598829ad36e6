#!/bin/sh
# `zorvik mcp list` names the revision agreed with each server, and
# `zorvik tool` calls through either: one server of the stateless revision,
# one of the handshake revision only.
# Usage: mcp_test.sh PATH_TO_ZORVIK PATH_TO_MCP_FIXTURE_SERVER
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
 "mcp_servers": [{"name": "new", "command": "$fixture", "args": ["--revisions=stateless"], "risk": "safe"},
                 {"name": "old", "command": "$fixture", "risk": "safe"}]}
JSON
failures=0
fail() { echo "FAIL: $1"; cat "$home/out" "$home/err"; failures=$((failures + 1)); }

"$zorvik" mcp list > "$home/out" 2> "$home/err" || fail "mcp list: exit $?"
grep -q '^  protocol: 2026-07-28 (stateless requests)$' "$home/out" || fail "mcp list: the stateless revision is not named"
grep -q '^  protocol: 2025-11-25 (initialize handshake)$' "$home/out" || fail "mcp list: the handshake revision is not named"
for server in new old; do
  "$zorvik" tool "mcp_${server}_echo" '{"text": "مرحبا"}' > "$home/out" 2> "$home/err" || fail "tool via $server: exit $?"
  grep -q 'Echo: مرحبا' "$home/out" || fail "tool via $server: no echo"
done

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
