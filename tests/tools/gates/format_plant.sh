#!/usr/bin/env bash
# The format gate's controls: a scratch git tree with the house .clang-format and one tracked file,
# checked by tools/check-format.sh. KIND: good (formatted), bad (.cpp out of format), bad_cxx,
# bad_inl (other extensions), second_style (out of format under a folder's own .clang-format that
# turns formatting off), format_off (out of format between clang-format off/on comments).
set -euo pipefail
repo=$1 kind=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$repo/.clang-format" "$scratch/"
bad='int  twice( int x ){return x*2;}\n'
case $kind in
  good) printf 'int twice(int x) { return x * 2; }\n' >"$scratch/planted.cpp" ;;
  bad) printf "$bad" >"$scratch/planted.cpp" ;;
  bad_cxx) printf "$bad" >"$scratch/planted.cxx" ;;
  bad_inl) printf "$bad" >"$scratch/planted.inl" ;;
  second_style)
    mkdir "$scratch/lib"
    printf 'DisableFormat: true\n' >"$scratch/lib/.clang-format"
    printf "$bad" >"$scratch/lib/planted.cpp"
    ;;
  format_off) printf "// clang-format off\n$bad// clang-format on\n" >"$scratch/planted.cpp" ;;
esac
# An untracked file out of format is not the gate's business (the build tree is never tracked).
printf 'int  generated( ){return 0;}\n' >"$scratch/generated.cpp"
git -C "$scratch" init -q
(cd "$scratch" && git ls-files -o --exclude-standard | grep -v '^generated.cpp$' | xargs git add)
exec "$repo/tools/check-format.sh" "$scratch"
