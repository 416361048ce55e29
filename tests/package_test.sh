#!/usr/bin/env bash
# Builds the .deb and the .tar.gz and checks what they hold: the files, the
# fields, an architecture that is the binary's own, and dependencies that
# cover every library the binary loads, at the versions it asks for.
set -eu
build=$1
tools=(dpkg-deb readelf)
if ! grep -q 'CPACK_DEBIAN_PACKAGE_DEPENDS' "$build/CPackConfig.cmake"; then
  tools+=(dpkg-shlibdeps)   # a native build takes its dependencies from it
fi
for tool in "${tools[@]}"; do
  if ! command -v $tool >/dev/null; then
    echo "skipped: no $tool (Debian packages dpkg-dev, binutils)"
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
tar tzf "$out"/*.tar.gz | grep -q '/bin/ploxa$' || { echo "binary missing from the tarball"; exit 1; }

binary=$build/ploxa
machine=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
case $machine in
  *X86-64) arch=amd64 ;;
  AArch64) arch=arm64 ;;
  "IBM S/390") arch=s390x ;;
  *) arch=$(dpkg --print-architecture) ;;
esac
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
  { echo "a $machine binary in a package for $(dpkg-deb -f "$deb" Architecture)"; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
for library in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  case $library in
    libc.so.*|libm.so.*) package=libc6 ;;
    libstdc++.so.*) package=libstdc++6 ;;
    libgcc_s.so.*) package=libgcc-s1 ;;
    ld-linux*) continue ;;
    *) package=unknown ;;
  esac
  grep -q "\b$package\b" <<< "$depends" || { echo "$library is not covered by Depends: $depends"; exit 1; }
done
# The newest C library version a symbol asks for is the least the package may accept.
glibc=$(readelf -V --wide "$binary" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)
least=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<< "$depends")
dpkg --compare-versions "$least" ge "$glibc" ||
  { echo "the binary needs glibc $glibc, Depends accepts $least"; exit 1; }
