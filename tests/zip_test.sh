#!/usr/bin/env bash
# Builds the Windows ZIP and checks what it holds: ploxa.exe, which runs on its
# own (no DLLs beside it) through the given emulator, the README, the licence,
# and the manual page as plain text.
# usage: zip_test.sh BUILD_DIR SOURCE_DIR EMULATOR...
set -euo pipefail
build=$1 source=$2
shift 2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$out" >/dev/null
zip=$(ls "$out"/*.zip)
listing=$(cd "$out" && cmake -E tar tf "$zip")
dir=$(basename "$zip" .zip)
for f in ploxa.exe README.md LICENSE ploxa.txt; do
  grep -qx "$dir/$f" <<< "$listing" || { echo "$f missing from $zip"; exit 1; }
done
[ "$(wc -l <<< "$listing")" -eq 4 ] || { echo "unexpected files in $zip:"; echo "$listing"; exit 1; }
(cd "$out" && cmake -E tar xf "$zip")
root="$out/$dir"
cmp "$root/README.md" "$source/README.md"
cmp "$root/LICENSE" "$source/LICENSE"
grep -q '^SYNOPSIS$' "$root/ploxa.txt" || { echo "ploxa.txt is not the rendered manual page"; exit 1; }
if LC_ALL=C grep -q $'[\x08\x1b]' "$root/ploxa.txt"; then
  echo "ploxa.txt holds terminal escapes or overstriking"
  exit 1
fi
"$@" "$root/ploxa.exe" "$source/examples/sample.csv" > "$out/sample.out"
cmp "$out/sample.out" "$source/examples/sample.out"
