#!/bin/sh
# zorvik tool from the outside: exit codes, approvals, JSON output.
# Usage: tool_test.sh PATH_TO_ZORVIK
set -u
zorvik=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export ZORVIK_HOME="$home"
unset ZORVIK_CONFIG
mkdir -p "$home/config" "$home/files/sub"
printf 'hello\n' > "$home/files/sub/note.txt"
cat > "$home/config/zorvik.json" <<JSON
{"schema_version": 14, "policy": {"read_roots": ["$home/files"], "write_roots": ["$home/files"]}}
JSON
failures=0
expect() {  # expect CODE DESCRIPTION -- ARGS...
  want=$1; what=$2; shift 3
  "$zorvik" tool "$@" > "$home/out" 2> "$home/err" < /dev/null
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: exit $got, expected $want"; cat "$home/out" "$home/err"; failures=$((failures + 1))
  fi
}
contains() {  # contains TEXT DESCRIPTION
  if ! grep -qF -- "$1" "$home/out"; then echo "FAIL: $2: no '$1' in:"; cat "$home/out"; failures=$((failures + 1)); fi
}

expect 0 "list" -- --list;                     contains "$(printf 'list_drives\tsafe')" "list shows risks"
expect 2 "no name" --
expect 2 "arguments not an object" -- find_files '[1]'
expect 2 "arguments not JSON" -- find_files '{nope'
expect 2 "extra words" -- find_files '{}' more
expect 2 "list and a name" -- --list find_files
expect 0 "name search" -- find_files "{\"root\": \"$home/files\", \"query\": \"NOTE\"}"
contains '"ok": true' "ok printed";            contains 'note.txt' "match printed"; contains '"truncated": false' "metadata"
expect 1 "outside the roots" -- read_text_file '{"path": "/etc/hostname"}'
contains '"ok": false' "failure printed"
expect 1 "unknown tool" -- no_such_tool
expect 1 "approval without a terminal" -- remember '{"text": "a note"}'
contains '"approval_required": true' "approval flag"
expect 0 "approved with --yes" -- remember '{"text": "a note"}' --yes
expect 0 "default arguments" -- list_drives

# A scan and a name search stay on their file system: a file system mounted
# below the root (in a private mount namespace, where that is allowed) is
# counted as skipped and never entered.
if unshare -m true 2>/dev/null; then
  mkdir -p "$home/files/mnt"
  unshare -m sh -c "mount -t tmpfs none '$home/files/mnt' && printf x > '$home/files/mnt/inside.txt' &&
    '$zorvik' tool analyze_drive '{\"path\": \"$home/files\", \"mode\": \"quick\"}' > '$home/scan' &&
    '$zorvik' tool find_files '{\"root\": \"$home/files\", \"query\": \"inside\"}' > '$home/names'" < /dev/null
  grep -qF '\"skipped\": 1' "$home/scan" && grep -qF '\"files\": 1,' "$home/scan" ||
    { echo "FAIL: the scan entered another file system:"; cat "$home/scan"; failures=$((failures + 1)); }
  grep -qF '"content": "[]"' "$home/names" ||
    { echo "FAIL: the name search entered another file system:"; cat "$home/names"; failures=$((failures + 1)); }
fi
expect 0 "a safe command runs without a question" -- run_windows_command "{\"command\": \"dir\", \"cwd\": \"$home/files/sub\"}"
contains '"content": "note.txt"' "listing printed";   contains '"shell": "cmd"' "command metadata"
expect 1 "a chained command asks first" -- run_windows_command "{\"command\": \"dir; touch made\", \"cwd\": \"$home/files\"}"
contains '"approval_required": true' "command approval flag"
[ -e "$home/files/made" ] && { echo "FAIL: the chained command ran without approval"; failures=$((failures + 1)); }
expect 1 "a denied command is refused even with --yes" -- run_windows_command '{"command": "echo del"}' --yes
contains '"ok": false' "denied command printed"
# Ctrl-C and SIGTERM stop the command the tool started (in a process group
# of its own), not only the program: 130 and 143, and nothing left running.
for signal in INT TERM; do
  rm -f "$home/files/pid"
  "$zorvik" tool run_windows_command "{\"command\": \"sleep 300 & echo \$! > pid; wait\", \"cwd\": \"$home/files\"}" \
    --yes > "$home/out" 2> "$home/err" < /dev/null &
  tool_pid=$!
  for _ in $(seq 1 200); do [ -s "$home/files/pid" ] && break; sleep 0.05; done
  child=$(cat "$home/files/pid" 2>/dev/null)
  kill -"$signal" "$tool_pid"
  wait "$tool_pid"
  got=$?
  want=130; [ "$signal" = TERM ] && want=143
  [ "$got" = "$want" ] || { echo "FAIL: SIG$signal: exit $got, expected $want"; cat "$home/err"; failures=$((failures + 1)); }
  if [ -z "$child" ]; then
    echo "FAIL: SIG$signal: the command never started"; failures=$((failures + 1))
  else
    for _ in $(seq 1 100); do kill -0 "$child" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$child" 2>/dev/null; then
      echo "FAIL: SIG$signal left the command's child $child running"; kill -KILL "$child"; failures=$((failures + 1))
    fi
  fi
done
[ "$failures" = 0 ] && echo "zorvik tool: all checks passed"
exit "$failures"
