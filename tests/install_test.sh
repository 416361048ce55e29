#!/usr/bin/env bash
# Installs into a staging directory under a prefix with spaces in it, then
# runs the installed program on the bundled sample, through the target's
# emulator when one follows the program's file name.
set -euo pipefail
build=$1 source=$2 program=$3
shift 3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix="/opt/ploxa test prefix"
DESTDIR="$stage/dest dir" cmake --install "$build" --prefix "$prefix" >/dev/null
root="$stage/dest dir$prefix"
for f in "bin/$program" share/man/man1/ploxa.1.gz share/doc/ploxa/README.md share/doc/ploxa/LICENSE; do
  [ -f "$root/$f" ] || { echo "not installed: $f"; exit 1; }
done
gzip -dc "$root/share/man/man1/ploxa.1.gz" | cmp - "$source/docs/ploxa.1"
"$@" "$root/bin/$program" "$source/examples/sample.csv" > "$stage/out"
cmp "$stage/out" "$source/examples/sample.out"
