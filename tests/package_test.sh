#!/usr/bin/env bash
# Builds the .deb and the .tar.gz and checks what they hold.
set -eu
build=$1
for tool in dpkg-deb dpkg-shlibdeps; do
  if ! command -v $tool >/dev/null; then
    echo "skipped: no $tool (Debian package dpkg-dev)"
    exit 77
  fi
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G "DEB;TGZ" -B "$out" >/dev/null
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q ' ./usr/bin/ploxa$' <<< "$contents" || { echo "binary missing from $deb"; exit 1; }
grep -q ' ./usr/share/man/man1/ploxa.1$' <<< "$contents" || { echo "man page missing from $deb"; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = ploxa ]
[ "$(dpkg-deb -f "$deb" Version)" = 0.9.1 ]
dpkg-deb -f "$deb" Maintainer | grep -q .
dpkg-deb -f "$deb" Description | grep -q 'delimited text'
dpkg-deb -f "$deb" Depends | grep -q 'libc6'
tar tzf "$out"/*.tar.gz | grep -q '/bin/ploxa$' || { echo "binary missing from the tarball"; exit 1; }
