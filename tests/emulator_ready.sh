#!/usr/bin/env bash
# Before the emulated tests: starts the emulator's server where it has one and
# checks that the emulator runs ploxa at all, so that a missing emulator is one
# clear failure. Usage: emulator_ready.sh [server ...] -- emulator ... -- ploxa
# wine's server, and the helper processes wine starts with the first program,
# outlive that program; their output goes to files, never to the pipes ctest
# reads, or every test would wait for them to end.
set -u
server=() emulator=()
while [ "$1" != -- ]; do server+=("$1"); shift; done
shift
while [ "$1" != -- ]; do emulator+=("$1"); shift; done
ploxa=$2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [ ${#server[@]} -gt 0 ]; then
  "${server[@]}" -p </dev/null >/dev/null 2>&1
fi
"${emulator[@]}" "$ploxa" -V </dev/null >/dev/null 2>"$log"
status=$?
if [ $status != 100 ] || ! grep -q '^ploxa-' "$log"; then
  echo "the emulator does not run $ploxa (status $status):"
  cat "$log"
  exit 1
fi
