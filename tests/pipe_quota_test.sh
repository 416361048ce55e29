#!/usr/bin/env bash
# Pipe buffers count against a per-user quota (fs.pipe-user-pages-soft); once
# a user passes it, every new pipe of that user, in any program, gets one or
# two pages. Many ploxa processes of one unprivileged user, each writing into
# a pipe, must leave that user's new pipes at their full default size.
set -eu
ploxa=$1
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root to run the processes as another, unprivileged user"
  exit 77
fi
if ! runuser -u nobody -- test -x "$ploxa"; then
  # Mostly the checkout lies under a directory that only its owner may enter
  # (a home such as /root, mode 700): name it, since then nothing is wrong
  # with the build.
  closed=""
  dir=$(dirname "$(realpath "$ploxa")")
  while :; do
    runuser -u nobody -- test -x "$dir" || closed=$dir
    [ "$dir" = / ] && break
    dir=$(dirname "$dir")
  done
  if [ -n "$closed" ]; then
    echo "skipped: user nobody cannot run $ploxa: the directory $closed (mode $(stat -c %a "$closed"))" \
         "lacks search permission for others; the checkout's directory permissions stop this test"
  else
    echo "skipped: user nobody cannot run $ploxa (mode $(stat -c %a "$ploxa"))"
  fi
  exit 77
fi
soft=$(cat /proc/sys/fs/pipe-user-pages-soft)
if [ "$soft" -eq 0 ]; then
  echo "skipped: no per-user pipe quota on this system"
  exit 77
fi
# Enough runs to pass the quota if each took a 1 MiB (256-page) pipe.
runs=$((soft / 256 + 16))
work=$(mktemp -d)
chmod 777 "$work"
trap 'rm -rf "$work"' EXIT

cat > "$work/crowd.sh" <<'CROWD'
set -eu
ploxa=$1 work=$2 runs=$3
size() { perl -e 'pipe(R, W) or die; print fcntl(W, 1032, 0)'; }   # F_GETPIPE_SZ
before=$(size)
for i in $(seq "$runs"); do
  # Each run converts one piece, then waits for input that never comes; its
  # reader takes a byte, says so, and keeps the pipe open.
  { head -c 20000 /dev/zero | tr '\0' a; sleep 60; } |
    "$ploxa" | { head -c 1 >/dev/null; touch "$work/ready.$i"; sleep 60; } &
done
for _ in $(seq 600); do
  [ "$(ls "$work" | grep -c '^ready\.')" -ge "$runs" ] && break
  sleep 0.1
done
echo "$before $(size)"
kill -TERM 0   # the whole crowd: it runs in a session of its own
CROWD
read -r before after < <(runuser -u nobody -- setsid bash "$work/crowd.sh" "$ploxa" "$work" "$runs" 2>/dev/null)
ready=$(ls "$work" | grep -c '^ready\.' || true)
echo "$ready of $runs runs wrote; a new pipe holds $after bytes, $before before they started"
[ "$ready" -eq "$runs" ]
[ "$after" -eq "$before" ]
