#!/bin/sh
# Compiles a target of a precompiled header: pch_compile.sh SOURCE_DIR LAUNCHER... COMPILER ARGS.
# The precompiled header itself is made here, never taken from the compiler cache: clang's names its
# own build folder, so one from the cache could point into another clone's folder, gone or stale.
# Beside it goes <header>.sum, which ccache hashes in its place (pch_external_checksum) for every
# object compiled with it: a hash of what the header is made of (the texts of the headers it
# includes and the flags, build and source folders left out), the same in every clone, so clones
# share those objects. The target's other sources go through the launcher as usual.
source_dir=$1
shift
output=
depfile=
previous=
for arg do
  case $previous in
    -o) output=$arg ;;
    -MF) depfile=$arg ;;
  esac
  previous=$arg
done
case $output in
  *.pch | *.gch) ;;
  *) exec "$@" ;;
esac
# The compiler is the first argument after the launcher's (which ends with ccache).
while [ $# -gt 0 ] && [ "${1##*/}" != ccache ]; do shift; done
shift
rm -f "$output.sum"
"$@" || exit
{
  for arg do
    # A folder may stand alone or behind an option (-I/...).
    case $arg in
      *"$PWD"/*) arg="${arg%%"$PWD"/*}${arg#*"$PWD"/}" ;;
      *"$source_dir"/*) arg="${arg%%"$source_dir"/*}src:${arg#*"$source_dir"/}" ;;
    esac
    printf '%s\n' "$arg"
  done
  # The depfile lists every header the precompiled header read ("target: header header \").
  sed -e '1s/^[^:]*://' -e 's/\\$//' "$depfile" | tr ' ' '\n' | sed '/^$/d' | while read -r header; do
    case $header in
      /*) ;;
      *) header=$PWD/$header ;;
    esac
    cat "$header"
  done
} | sha256sum >"$output.sum.new" && mv "$output.sum.new" "$output.sum"
