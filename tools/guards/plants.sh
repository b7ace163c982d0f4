#!/usr/bin/env bash
# Every planted fault of tools/mutants/ still applies to the tree as it stands, so a rename or a
# moved line cannot quietly turn a plant into "does not apply" (which the planted-fault check,
# run outside CI, would only find much later).
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
fail=0
for p in "$repo"/tools/mutants/*.patch; do
  if ! out=$(git -C "$repo" apply --check "$p" 2>&1); then
    echo "plant $(basename "$p") no longer applies: regenerate it on the code as it now stands"
    echo "$out" | sed 's/^/  /'
    fail=1
  fi
done
exit $fail
