#!/usr/bin/env bash
# Whole-process timings of ploxa beside reference commands on generated CSV.
#
#   bench/run.sh [--install-peers] [--size BYTES] [--runs N] [--peer-runs N]
#                [--cpus A,B] [--cpus4 A,B,C,D] [--pair-runs N]
#
# For each input shape it times, file to /dev/null, into a pipe and into a
# file: cat (the copy limit), tr , '|', the byte-at-a-time build of ploxa,
# ploxa, ploxa -c (strict checking), ploxa -x (quotes read at field starts),
# ploxa -a (the separator guessed), ploxa -e (escaped for loaders),
# ploxa -F ';' on the shape with semicolons and commas swapped, ploxa -x on
# the shape with a stray quote in every MiB, ploxa's AVX2 build where the CPU
# has AVX-512 (which ploxa then runs instead), and the peers found on PATH
# (miller, csvtool, Python's csv module). Runs are interleaved command by
# command; the median wall time of each is reported as MB/s, as its time over
# cat's (cat's throughput over its own) and the peak resident memory. Then
# the CPU time of the conversion in one thread (the same builds with thread
# creation refused, to /dev/null), and ploxa's CPU time into each output
# beside that of the same build with thread creation refused.
#
# Then it times ploxa on CPUs it shares: pinned to CPU A beside one busy
# program, to A and B beside two, to A alone, to A and B idle, and on four
# CPUs beside one busy program, beside four, and idle, each run paired with
# one of the same build in one thread (thread creation refused by a
# preloaded library); it reports the medians and the median of the pairs'
# ratios, of wall time and of CPU time. --cpus picks A and B, by default the last two CPUs it
# may run on; --cpus4 four for the same on four CPUs, by default the last four.
set -euo pipefail

size=$((256 * 1024 * 1024))
runs=5
peer_runs=1
install_peers=no
# The last two CPUs this script may run on.
cpus=$(awk '/^Cpus_allowed_list/ {
  n = split($2, ranges, ",")
  for (i = 1; i <= n; i++) { m = split(ranges[i], r, "-"); for (c = r[1]; c <= r[m]; c++) list[k++] = c }
} END { if (k >= 2) print list[k - 2] "," list[k - 1] }' /proc/self/status)
# And the last four.
cpus4=$(awk '/^Cpus_allowed_list/ {
  n = split($2, ranges, ",")
  for (i = 1; i <= n; i++) { m = split(ranges[i], r, "-"); for (c = r[1]; c <= r[m]; c++) list[k++] = c }
} END { if (k >= 4) print list[k - 4] "," list[k - 3] "," list[k - 2] "," list[k - 1] }' /proc/self/status)
pair_runs=11
usage="usage: $0 [--install-peers] [--size BYTES] [--runs N] [--peer-runs N] [--cpus A,B] [--cpus4 A,B,C,D] [--pair-runs N]"
while [ $# -gt 0 ]; do
  case "$1" in
    --install-peers) install_peers=yes ;;
    --size) size=$2; shift ;;
    --runs) runs=$2; shift ;;
    --peer-runs) peer_runs=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --cpus4) cpus4=$2; shift ;;
    --pair-runs) pair_runs=$2; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/bench
data=${BENCH_DATA:-/tmp/ploxa-bench}

if [ "$install_peers" = yes ]; then
  apt-get update -qq && apt-get install -y -qq miller csvtool time >/dev/null
fi
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package time)" >&2; exit 1; }

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPLOXA_TESTS=OFF -DPLOXA_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target ploxa gen_csv bench_no_threads >/dev/null
# The byte path, and the AVX2 kernel beside ploxa where ploxa runs AVX-512
# instead: the same program, told which engine to use.
bytewise="env PLOXA_ENGINE=bytewise $build/ploxa"
avx2="env PLOXA_ENGINE=avx2 $build/ploxa"
avx2_too=no
if grep -qw avx512_vbmi2 /proc/cpuinfo && grep -qw avx512bw /proc/cpuinfo; then
  avx2_too=yes
fi

mkdir -p "$data"
shapes="numeric mixed quoted text"
for shape in $shapes; do
  f=$data/$shape-$size.csv
  [ -s "$f" ] || "$build/bench/gen_csv" "$shape" "$size" 1 > "$f"
  # Semicolons for commas and commas for semicolons, as European exports.
  [ -s "${f%.csv}.semicolons" ] || tr ',;' ';,' < "$f" > "${f%.csv}.semicolons"
  # A quote inside a number of the first record after each MiB.
  [ -s "${f%.csv}.stray" ] || awk 'BEGIN { next_at = 1048576 }
    { if (bytes >= next_at && match($0, /[0-9][0-9]/)) {
        $0 = substr($0, 1, RSTART) "\"" substr($0, RSTART + 1); next_at += 1048576 }
      bytes += length($0) + 1; print }' "$f" > "${f%.csv}.stray"
done

py_csv='import csv, sys
out = sys.stdout
for row in csv.reader(open(sys.argv[1], newline="")):
    out.write("|".join(row) + "\n")'

# name|runs|command with FILE in place of the input, SEMIS of the shape with
# semicolons, STRAY of the one with stray quotes
commands=("cat|$runs|cat FILE"
          "tr|$runs|tr , | < FILE"
          "ploxa-bytewise|$runs|$bytewise FILE"
          "ploxa|$runs|$build/ploxa FILE"
          "ploxa -c|$runs|$build/ploxa -c FILE"
          "ploxa -x|$runs|$build/ploxa -x FILE"
          "ploxa -a|$runs|$build/ploxa -a FILE"
          "ploxa -e|$runs|$build/ploxa -e FILE"
          "ploxa -F;|$runs|$build/ploxa -F ; SEMIS"
          "ploxa -x stray|$runs|$build/ploxa -x STRAY")
[ "$avx2_too" = yes ] && commands+=("ploxa-avx2|$runs|$avx2 FILE" "ploxa-avx2 -c|$runs|$avx2 -c FILE"
                                    "ploxa-avx2 -x|$runs|$avx2 -x FILE" "ploxa-avx2 -e|$runs|$avx2 -e FILE"
                                    "ploxa-avx2 -F;|$runs|$avx2 -F ; SEMIS"
                                    "ploxa-avx2 -x stray|$runs|$avx2 -x STRAY")
command -v mlr >/dev/null && commands+=("mlr|$peer_runs|mlr --icsv --otsv -N --allow-ragged-csv-input cat FILE")
command -v csvtool >/dev/null && commands+=("csvtool|$peer_runs|csvtool -u | cat FILE")
command -v python3 >/dev/null && commands+=("python-csv|$peer_runs|python3 -c PYCSV FILE")

# Runs one command once; prints "seconds peak_kib".
time_once() {
  local cmd=$1 file=$2 sink=$3 rss=$data/rss.$$
  local -a words argv=()
  cmd=${cmd//SEMIS/${file%.csv}.semicolons}
  cmd=${cmd//STRAY/${file%.csv}.stray}
  read -r -a words <<< "${cmd//FILE/$file}"
  local redirect_in=/dev/null take_input=no w
  for w in "${words[@]}"; do
    if [ "$take_input" = yes ]; then redirect_in=$w; take_input=no; continue; fi
    case "$w" in
      PYCSV) argv+=("$py_csv") ;;
      "<") take_input=yes ;;
      *) argv+=("$w") ;;
    esac
  done
  local start=$EPOCHREALTIME
  case $sink in
    null) /usr/bin/time -f %M -o "$rss" "${argv[@]}" < "$redirect_in" > /dev/null || true ;;
    pipe) /usr/bin/time -f %M -o "$rss" "${argv[@]}" < "$redirect_in" | cat > /dev/null || true ;;
    file) /usr/bin/time -f %M -o "$rss" "${argv[@]}" < "$redirect_in" > "$data/out" || true ;;
  esac
  local end=$EPOCHREALTIME peak
  # Cleared before the line is printed: the caller reads it from a process
  # substitution and starts the next run at once, which would otherwise
  # lose its own files to this removal.
  peak=$(tail -n 1 "$rss")
  rm -f "$rss" "$data/out"
  echo "$(echo "$end - $start" | bc -l) $peak"
}

sink_name() { case $1 in null) echo /dev/null ;; pipe) echo 'a pipe' ;; file) echo "a file in $data" ;; esac; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# x86 kernels name the CPU in /proc/cpuinfo; aarch64 ones leave that to lscpu.
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //' || true)
[ -n "$cpu" ] || cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)
echo "ploxa benchmark: $(date -u +%Y-%m-%d), $(nproc) cores, $cpu"
echo "input: about $((size / 1024 / 1024)) MiB per shape, whole records; median of $runs runs ($peer_runs for peers); wall time of the whole process"
for sink in null pipe file; do
  for shape in $shapes; do
    f=$data/$shape-$size.csv
    bytes=$(stat -c %s "$f")
    echo
    echo "== $shape, file to $(sink_name $sink)"
    printf '%-20s %10s %10s %10s %10s %12s\n' command seconds MB/s "time/cat" "x cat" "peak RSS KiB"
    declare -A times=() peaks=()
    max_runs=$(printf '%s\n' "${commands[@]}" | cut -d'|' -f2 | sort -n | tail -n 1)
    for ((r = 0; r < max_runs; r++)); do
      for entry in "${commands[@]}"; do
        IFS='|' read -r name n cmd <<< "$entry"
        [ "$r" -lt "$n" ] || continue
        read -r secs kib < <(time_once "$cmd" "$f" "$sink")
        times[$name]+="$secs "
        peaks[$name]=$kib
      done
    done
    cat_s=$(tr ' ' '\n' <<< "${times[cat]}" | grep . | median)
    for entry in "${commands[@]}"; do
      IFS='|' read -r name n cmd <<< "$entry"
      s=$(tr ' ' '\n' <<< "${times[$name]}" | grep . | median)
      printf '%-20s %10.3f %10.0f %10.2f %10.2f %12s\n' "$name" "$s" "$(echo "$bytes / 1000000 / $s" | bc -l)" \
        "$(echo "$s / $cat_s" | bc -l)" "$(echo "$cat_s / $s" | bc -l)" "${peaks[$name]}"
    done
    unset times peaks
  done
done

# CPU seconds (user + system) of the commands this shell has waited for, to
# the millisecond, as `times` gives them: /usr/bin/time counts hundredths,
# too coarse for runs of 20 ms. Called at the end of a subshell started for
# the commands timed (a forked shell starts from none).
waited_cpu() {
  times > "$data/times"
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$data/times"
}

# The conversion's CPU time in one thread: user and system seconds of the
# process with thread creation refused, to /dev/null.
alone_lib=$build/bench/libbench_no_threads.so
one_thread=("ploxa|$build/ploxa" "ploxa -c|$build/ploxa -c")
[ "$avx2_too" = yes ] && one_thread+=("ploxa-avx2|$avx2" "ploxa-avx2 -c|$avx2 -c")
echo
echo "== one thread: CPU seconds (user + system) with thread creation refused, to /dev/null; mean of $runs runs in one timing"
printf '%-16s' command; for shape in $shapes; do printf ' %10s' $shape; done; echo
for entry in "${one_thread[@]}"; do
  IFS='|' read -r name cmd <<< "$entry"
  printf '%-16s' "$name"
  for shape in $shapes; do
    f=$data/$shape-$size.csv
    (for ((i = 0; i < runs; i++)); do LD_PRELOAD=$alone_lib $cmd "$f" > /dev/null || true; done
     waited_cpu > "$data/cpu")
    printf ' %10.3f' "$(awk -v n="$runs" '{ print $1 / n }' "$data/cpu")"
  done
  echo
done
rm -f "$data/cpu" "$data/times"

# ploxa's own CPU time into each output, with its threads and reading for
# itself (thread creation refused): user and system seconds, the median of
# $runs runs.
cpu_once() {
  local preload=$1 file=$2 sink=$3
  case $sink in
    null) (LD_PRELOAD=$preload "$build/ploxa" "$file" > /dev/null; waited_cpu > "$data/cpu") ;;
    pipe) (LD_PRELOAD=$preload "$build/ploxa" "$file"; waited_cpu > "$data/cpu") | cat > /dev/null ;;
    file) (LD_PRELOAD=$preload "$build/ploxa" "$file" > "$data/out"; waited_cpu > "$data/cpu") ;;
  esac
  cat "$data/cpu"
}
echo
echo "== CPU seconds (user + system) of ploxa, and of the same build reading for itself; median of $runs runs"
printf '%-10s %-8s %10s %10s %10s\n' sink shape ploxa alone ratio
for sink in null pipe file; do
  for shape in $shapes; do
    f=$data/$shape-$size.csv
    with=() alone=()
    for ((r = 0; r < runs; r++)); do
      with+=("$(cpu_once "" "$f" $sink)")
      alone+=("$(cpu_once "$alone_lib" "$f" $sink)")
    done
    w=$(printf '%s\n' "${with[@]}" | median) a=$(printf '%s\n' "${alone[@]}" | median)
    printf '%-10s %-8s %10.3f %10.3f %10s\n' "$sink" $shape "$w" "$a" \
      "$(echo "if ($a > 0) $w / $a" | bc -l | xargs printf '%.2f' 2>/dev/null || echo -)"
  done
done
rm -f "$data/cpu" "$data/times" "$data/out"

# ploxa once, pinned to $1, with $2 preloaded; prints the wall seconds and
# ploxa's CPU seconds (user + system).
time_pinned() {
  local on=$1 preload=$2 file=$3 sink=$4 start=$EPOCHREALTIME
  if [ "$sink" = null ]; then
    (LD_PRELOAD=$preload taskset -c "$on" "$build/ploxa" "$file" > /dev/null || true; waited_cpu > "$data/cpu")
  else
    (LD_PRELOAD=$preload taskset -c "$on" "$build/ploxa" "$file" || true; waited_cpu > "$data/cpu") |
      taskset -c "$on" cat > /dev/null
  fi
  echo "$(echo "$EPOCHREALTIME - $start" | bc -l) $(cat "$data/cpu")"
}

if [ -z "$cpus" ]; then
  echo; echo "== sharing CPUs: needs two CPUs"; exit 0
fi
cpu_a=${cpus%,*} cpu_b=${cpus#*,}
echo
echo "== sharing CPUs: ploxa pinned beside busy programs (sha256sum /dev/zero, pinned one to a CPU),"
echo "   each run paired with the same build in one thread; median of $pair_runs pairs; CPUs $cpu_a and $cpu_b${cpus4:+, four: $cpus4}"
printf '%-16s %-8s %-10s %10s %10s %10s %10s\n' setup shape sink "threads s" "one s" "wall ratio" "CPU ratio"
# setup name|ploxa's CPUs|CPUs given a busy program. On four CPUs ploxa
# converts a large file with workers, to /dev/null.
setups=("1 CPU + 1 busy|$cpu_a|$cpu_a" "2 CPUs + 2 busy|$cpu_a,$cpu_b|$cpu_a $cpu_b"
        "1 CPU alone|$cpu_a|" "2 CPUs idle|$cpu_a,$cpu_b|")
if [ -n "$cpus4" ]; then
  setups+=("4 CPUs + 1 busy|$cpus4|${cpus4%%,*}" "4 CPUs + 4 busy|$cpus4|${cpus4//,/ }" "4 CPUs idle|$cpus4|")
fi
for setup in "${setups[@]}"; do
  IFS='|' read -r name on busy_on <<< "$setup"
  busy=()
  for c in $busy_on; do
    taskset -c "$c" sha256sum /dev/zero > /dev/null &
    busy+=($!)
  done
  for sink in null pipe; do
    for shape in $shapes; do
      f=$data/$shape-$size.csv
      threads=() one=() ratios=() cpu_ratios=()
      for ((r = 0; r < pair_runs; r++)); do
        read -r a a_cpu < <(time_pinned "$on" "" "$f" $sink)
        read -r b b_cpu < <(time_pinned "$on" "$alone_lib" "$f" $sink)
        threads+=("$a") one+=("$b") ratios+=("$(echo "$a / $b" | bc -l)")
        cpu_ratios+=("$(echo "if ($b_cpu > 0) $a_cpu / $b_cpu else 1" | bc -l)")
      done
      printf '%-16s %-8s %-10s %10.3f %10.3f %10.2f %10.2f\n' "$name" $shape "$([ $sink = null ] && echo /dev/null || echo pipe)" \
        "$(printf '%s\n' "${threads[@]}" | median)" "$(printf '%s\n' "${one[@]}" | median)" \
        "$(printf '%s\n' "${ratios[@]}" | median)" "$(printf '%s\n' "${cpu_ratios[@]}" | median)"
    done
  done
  [ ${#busy[@]} -eq 0 ] || { kill "${busy[@]}"; wait "${busy[@]}" 2>/dev/null || true; }
done
