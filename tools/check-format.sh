#!/usr/bin/env bash
# Fails when a tracked C++ file is out of the house format (.clang-format at the root). Generated
# files live in the build tree and are never tracked, so they are not checked.
#
#   tools/check-format.sh [ROOT]      ROOT: a git work tree, defaults to the repository
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2
mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
[[ ${#files[@]} -eq 0 ]] && exit 0
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "format check: files above are out of format; run clang-format -i on them"
  exit 1
fi
