#!/usr/bin/env bash
# Builds the .deb and the .tar.gz and checks what they hold: the files, the
# fields, an architecture that is the binary's own, dependencies that cover
# every library the binary loads at the versions it asks for, and, where
# lintian is installed, nothing that it finds wrong with the .deb.
# usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
tools=(dpkg-deb dpkg-parsechangelog readelf)
if ! grep -q 'CPACK_DEBIAN_PACKAGE_DEPENDS' "$build/CPackConfig.cmake"; then
  tools+=(dpkg-shlibdeps)   # a native build takes its dependencies from it
fi
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: no $tool (Debian packages dpkg-dev, binutils)"
    exit 77
  fi
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G "DEB;TGZ" -B "$out" >/dev/null
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in usr/bin/ploxa usr/share/man/man1/ploxa.1.gz usr/share/doc/ploxa/README.md \
         usr/share/doc/ploxa/copyright usr/share/doc/ploxa/changelog.Debian.gz; do
  grep -q " \./$f\$" <<< "$contents" || { echo "$f missing from $deb"; exit 1; }
done
# Debian's copyright file stands for the licence there.
if grep -q '/LICENSE$' <<< "$contents"; then
  echo "$deb holds LICENSE beside its copyright file"
  exit 1
fi
dpkg-deb -x "$deb" "$out/deb"
gzip -dc "$out/deb/usr/share/man/man1/ploxa.1.gz" | cmp - "$source/docs/ploxa.1"
grep -qx 'License: Expat' "$out/deb/usr/share/doc/ploxa/copyright"
grep -q "$(sed -n 's/^Copyright (c) //p' "$source/LICENSE")" "$out/deb/usr/share/doc/ploxa/copyright"

version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-deb -f "$deb" Package)" = ploxa ]
[[ $version == 0.9.1-* ]] || { echo "version $version is not a package of 0.9.1"; exit 1; }
gzip -dc "$out/deb/usr/share/doc/ploxa/changelog.Debian.gz" > "$out/changelog"
[ "$(dpkg-parsechangelog -l "$out/changelog" -S Version)" = "$version" ] ||
  { echo "the newest changelog entry is not for $version"; exit 1; }
# Not piped into grep -q: dpkg-deb writes a field line by line, and one that
# grep has left is killed by SIGPIPE, which pipefail takes for a failure.
grep -q . <<< "$(dpkg-deb -f "$deb" Maintainer)"
grep -q 'delimited text' <<< "$(dpkg-deb -f "$deb" Description)"

tgz=$(tar tzf "$out"/*.tar.gz)
for f in bin/ploxa share/man/man1/ploxa.1.gz share/doc/ploxa/README.md share/doc/ploxa/LICENSE; do
  grep -q "/$f\$" <<< "$tgz" || { echo "$f missing from the tarball"; exit 1; }
done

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
# The program needs the C library alone, on every system: a C++ library it
# pulled in (by a std::string, say) would be one more package to depend on,
# and one the cross packages do not name.
for library in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  case $library in
    libc.so.*|libm.so.*) package=libc6 ;;
    ld-linux*) continue ;;
    *) echo "the program needs $library, beyond the C library"; exit 1 ;;
  esac
  grep -q "\b$package\b" <<< "$depends" || { echo "$library is not covered by Depends: $depends"; exit 1; }
done
# The newest C library version a symbol asks for is the least the package may accept.
glibc=$(readelf -V --wide "$binary" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)
least=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<< "$depends")
dpkg --compare-versions "$least" ge "$glibc" ||
  { echo "the binary needs glibc $glibc, Depends accepts $least"; exit 1; }

if ! command -v lintian >/dev/null; then
  echo "not checked against Debian policy: no lintian (Debian package lintian)"
  exit 0
fi
# Every error and warning fails, but for the placeholder maintainer address
# that a packager replaces (PLOXA_DEB_MAINTAINER).
placeholder='ploxa@localhost'
lintian --fail-on none "$deb" > "$out/lintian" 2> "$out/lintian.stderr" ||
  { cat "$out/lintian.stderr"; exit 1; }
findings=$(grep -E '^[EW]: ' "$out/lintian" |
           grep -vE "^E: ploxa: bogus-mail-host(-in-debian-changelog)? (Maintainer )?$placeholder( |\$)" || true)
if [ -n "$findings" ]; then
  echo "lintian on $(basename "$deb"):"
  printf '%s\n' "$findings"
  exit 1
fi
