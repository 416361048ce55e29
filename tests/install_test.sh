#!/usr/bin/env bash
# Installs into a staging directory under a prefix with spaces in it, then
# runs the installed program on the bundled sample.
set -eu
build=$1 source=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix="/opt/ploxa test prefix"
DESTDIR="$stage/dest dir" cmake --install "$build" --prefix "$prefix" >/dev/null
root="$stage/dest dir$prefix"
for f in bin/ploxa share/man/man1/ploxa.1 share/doc/ploxa/README.md; do
  [ -f "$root/$f" ] || { echo "not installed: $f"; exit 1; }
done
"$root/bin/ploxa" "$source/examples/sample.csv" > "$stage/out"
cmp "$stage/out" "$source/examples/sample.out"
