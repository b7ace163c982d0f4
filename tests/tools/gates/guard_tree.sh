#!/usr/bin/env bash
# Builds the guard fixture tree (fixtures/guards/tree), clean or with every plant laid over it
# (KIND = clean | planted), into OUT, for the guard controls to check.
#
#   guard_tree.sh KIND OUT REPO
set -euo pipefail
kind=$1 out=$2 repo=$3
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures/guards
rm -rf "$out"
mkdir -p "$out"
cp -r "$fixtures/tree" "$out/src"
[[ $kind == planted ]] && cp -r "$fixtures/plants/." "$out/src/"
cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQM_REPO="$repo" >/dev/null
cmake --build "$out/build" >/dev/null
