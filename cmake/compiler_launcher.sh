#!/bin/sh
# Starts the compiler cache: compiler_launcher.sh env ... ccache COMPILER ARGS. ccache makes the
# paths under the source folder relative before it hashes a command, but not those passed through
# -Xclang, where CMake puts clang's precompiled header and the header it stands for. Both lie in the
# build folder, the working folder of every compile: made relative here, they read the same in
# every clone, so clones share objects.
for arg do
  shift
  case $arg in
    "$PWD"/*) arg=${arg#"$PWD"/} ;;
  esac
  set -- "$@" "$arg"
done
exec "$@"
