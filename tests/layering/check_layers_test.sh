#!/usr/bin/env bash
# The layering check itself: an upward and a sideways include are named with
# their file and fail; downward includes pass.
set -euo pipefail
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/zorvik/core" "$tree/zorvik/tools" "$tree/zorvik/coding" "$tree/zorvik/research" \
  "$tree/zorvik/desktop" "$tree/zorvik/cli"
printf '#include "zorvik/platform/fs.hpp"\n#include "zorvik/core/x.hpp"\n' > "$tree/zorvik/core/a.cpp"
printf '#include "zorvik/core/a.hpp"\n' > "$tree/zorvik/tools/b.cpp"
printf '#include "zorvik/desktop/desktop_api.hpp"\n' > "$tree/zorvik/cli/main.cpp"
"$check" "$tree" >/dev/null || { echo "FAIL: downward includes were refused"; exit 1; }

printf '#include "zorvik/tools/policy.hpp"\n' > "$tree/zorvik/core/up.cpp"
printf '#include "zorvik/research/web.hpp"\n' > "$tree/zorvik/coding/side.cpp"
printf '#include "zorvik/cli/cli.hpp"\n' > "$tree/zorvik/desktop/up.cpp"
set +e
output=$("$check" "$tree")
status=$?
set -e
[ "$status" -eq 1 ] || { echo "FAIL: exit $status for upward includes"; exit 1; }
grep -q 'core/up.cpp: includes "zorvik/tools/policy.hpp"' <<<"$output" || { echo "FAIL: upward include not named: $output"; exit 1; }
grep -q 'coding/side.cpp: includes "zorvik/research/web.hpp"' <<<"$output" || { echo "FAIL: sideways include not named: $output"; exit 1; }
grep -q 'desktop/up.cpp: includes "zorvik/cli/cli.hpp"' <<<"$output" || { echo "FAIL: desktop including the command line not named: $output"; exit 1; }
echo "layering check: 4 passed, 0 failed"
