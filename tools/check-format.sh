#!/usr/bin/env bash
# Fails when a tracked C or C++ file, of any extension, is out of the house format, or when a
# .clang-format other than the root's could change the style of a folder. The root style is passed
# explicitly, so no file nearer to a source decides its format. Generated files live in the build tree
# and are never tracked, so they are not checked.
#
#   tools/check-format.sh [ROOT]      ROOT: a git work tree, defaults to the repository
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2
fail=0
mapfile -t styles < <(git ls-files -co --exclude-standard -- '*.clang-format' '*_clang-format' | grep -vx '.clang-format')
if [[ ${#styles[@]} -gt 0 ]]; then
  printf '%s: format check: a second .clang-format; the root style is the only one\n' "${styles[@]}"
  fail=1
fi
patterns=()
for ext in c cc cpp cxx c++ cp h hh hpp hxx h++ inl ipp tpp tcc inc; do patterns+=("*.$ext" "*.${ext^^}"); done
mapfile -t files < <(git ls-files -- "${patterns[@]}" | sort -u)
[[ ${#files[@]} -eq 0 ]] && exit $fail
if grep -nE 'clang-format +off' "${files[@]}"; then
  echo "format check: the lines above turn the format off"
  fail=1
fi
if ! clang-format --style=file:"$PWD/.clang-format" --dry-run -Werror "${files[@]}"; then
  echo "format check: files above are out of format; run clang-format -i on them"
  fail=1
fi
exit $fail
