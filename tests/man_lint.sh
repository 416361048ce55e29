#!/usr/bin/env bash
# The manual page renders without a single warning.
set -u
page=$1
if ! command -v groff >/dev/null; then
  echo "skipped: no groff to check the manual page with (Debian package groff-base)"
  exit 77
fi
# groff exits 0 even when it warns, so its messages are the verdict.
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  exit 1
fi
