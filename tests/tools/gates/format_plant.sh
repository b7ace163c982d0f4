#!/usr/bin/env bash
# The format gate's control: a scratch git tree with the house .clang-format and one tracked file,
# formatted or not (FORMAT = good | bad), checked by tools/check-format.sh.
set -euo pipefail
repo=$1 kind=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$repo/.clang-format" "$scratch/"
if [[ $kind == bad ]]; then
  printf 'int  twice( int x ){return x*2;}\n' >"$scratch/planted.cpp"
else
  printf 'int twice(int x) { return x * 2; }\n' >"$scratch/planted.cpp"
fi
# An untracked file out of format is not the gate's business (the build tree is never tracked).
printf 'int  generated( ){return 0;}\n' >"$scratch/generated.cpp"
git -C "$scratch" init -q
git -C "$scratch" add .clang-format planted.cpp
exec "$repo/tools/check-format.sh" "$scratch"
