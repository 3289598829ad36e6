#!/usr/bin/env bash
# `zorvik code` end to end on a repository made by hand: inspect, a patch
# checked and applied (refused without a terminal or --yes), a worktree
# created, committed in, merged and removed, and a failure's message on the
# error stream with exit code 1.
set -euo pipefail
zorvik="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZORVIK_HOME="$work/home"
mkdir -p "$ZORVIK_HOME/config" "$work/proj"
printf '{"policy": {"read_roots": ["%s"], "write_roots": ["%s"]}}\n' "$work" "$work" > "$ZORVIK_HOME/config/zorvik.json"
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
fail() { echo "FAIL: $*" >&2; exit 1; }
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

cd "$work/proj"
git init -q -b main
git config user.name Test && git config user.email test@zorvik.invalid && git config commit.gpgsign false
echo hello > a.txt
echo '{"scripts": {"test": "jest"}}' > package.json
git add -A && git commit -qm init

[ "$("$zorvik" code inspect "$work/proj/a.txt" | field root)" = "$work/proj" ] || fail "inspect root"

printf 'diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-hello\n+world\n' > "$work/p.diff"
"$zorvik" code patch check . "$work/p.diff" | grep -q '"change_id"' || fail "patch check"
if "$zorvik" code patch apply . "$work/p.diff" < /dev/null > /dev/null 2>&1; then fail "applied without a terminal"; fi
[ "$(cat a.txt)" = hello ] || fail "changed without a yes"
"$zorvik" code patch apply . "$work/p.diff" --yes > /dev/null
[ "$(cat a.txt)" = world ] || fail "patch apply"
git commit -qam world

printf 'diff --git a/.GIT/config b/.GIT/config\n' > "$work/bad.diff"
set +e
message="$("$zorvik" code patch check . "$work/bad.diff" 2>&1 >/dev/null)"; code=$?
set -e
[ "$code" = 1 ] && [ "$message" = "مسار Patch غير آمن" ] || fail "unsafe patch: $code $message"

created="$("$zorvik" code worktree create . "Add feature")"
tree="$(echo "$created" | field worktree)"
echo feature > "$tree/feature.txt"
git -C "$tree" add -A && git -C "$tree" commit -qm feature
if "$zorvik" code worktree merge . "$tree" < /dev/null > /dev/null 2>&1; then fail "merged without a terminal"; fi
"$zorvik" code worktree merge . "$tree" --yes | grep -q '"merged": true' || fail "merge"
[ "$(cat feature.txt)" = feature ] || fail "merged content"
"$zorvik" code worktree remove . "$tree" | grep -q '"branch_kept": true' || fail "remove"
[ ! -e "$tree" ] || fail "worktree left behind"
"$zorvik" code diff . | grep -q '"files": \[\]' || fail "diff after merge"
# The repository index: index, stats, search, context, forget, and bad input.
printf 'def context_pack(budget):\n    return budget\n' > pack.py
indexed="$("$zorvik" code index . 2>/dev/null)"
[ "$(echo "$indexed" | field changed_files)" -ge 1 ] || fail "index"
[ "$(echo "$indexed" | field parser)" = "tree-sitter+native" ] || fail "parser label"
[ "$("$zorvik" code index . 2>/dev/null | field changed_files)" = 0 ] || fail "re-index changed files"
[ "$("$zorvik" code stats . | field symbols)" -ge 1 ] || fail "stats"
"$zorvik" code search . "where is context_pack" --limit 100 | grep -q '"symbol": "context_pack"' || fail "search"
[ "$("$zorvik" code search . "!!!")" = "[]" ] || fail "punctuation query"
"$zorvik" code context . "context_pack" --budget -5 | grep -q '"traceable": true' || fail "context"
for bad in "--limit x" "--limit nan"; do
  set +e
  message="$("$zorvik" code search . query $bad 2>&1 >/dev/null)"; code=$?
  set -e
  [ "$code" = 1 ] && [ -n "$message" ] || fail "bad limit $bad: $code"
done
set +e
message="$("$zorvik" code index "$work/missing" 2>&1 >/dev/null)"; code=$?
set -e
[ "$code" = 1 ] && [ "$message" = "مسار المستودع ليس مجلداً" ] || fail "missing folder: $code $message"
[ "$("$zorvik" code forget . | field removed_files)" -ge 1 ] || fail "forget"
[ "$("$zorvik" code stats . | field files)" = 0 ] || fail "stats after forget"
echo "cli_code: ok"
