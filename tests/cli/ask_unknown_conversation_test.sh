#!/bin/sh
# `zorvik ask --conversation ID` with an id no conversation has is refused
# before anything is stored or any model is asked.
set -eu
zorvik="$1"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# No model server: a turn that went ahead would fail differently.
export ZORVIK_HOME="$home" ZORVIK_CONFIG=""
status=0
"$zorvik" ask --conversation no-such-conversation "hello" >"$home/out" 2>"$home/err" || status=$?
if [ "$status" -eq 0 ]; then
  echo "expected a refusal, got exit 0"; exit 1
fi
if ! grep -q "المحادثة غير موجودة: no-such-conversation" "$home/err"; then
  echo "unexpected error text:"; cat "$home/err"; exit 1
fi
if [ -e "$home/data/zorvik.db" ] && command -v sqlite3 >/dev/null; then
  count=$(sqlite3 "$home/data/zorvik.db" "SELECT COUNT(*) FROM messages")
  [ "$count" -eq 0 ] || { echo "messages were stored: $count"; exit 1; }
fi
echo ok
