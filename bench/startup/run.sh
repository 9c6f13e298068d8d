#!/usr/bin/env bash
# Start to ready line: the host started on a fresh data folder (a folder
# on the same disk as the build, not a memory file system) until it prints
# its "PELORCAST_READY" line, then stopped; RUNS times (10), the times
# sorted, and the flushes of one start counted under strace when it is
# there.
#
#   bench/startup/run.sh [build-folder]   (default: build; HOST_BIN=<program>
#   to start another build of the host)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
RUNS=${RUNS:-10}
HOST_BIN=${HOST_BIN:-$BUILD/ax-host}
[ -x "$HOST_BIN" ] || { echo "bench/startup: build first ($HOST_BIN is missing)" >&2; exit 1; }
work=$(mktemp -d -p "$PWD/$BUILD")
trap 'rm -rf "$work"' EXIT

# Milliseconds from the start to the ready line of one host on `$1`.
start_once() {
  local data=$1 fifo="$work/ready" line t0 t1
  rm -f "$fifo"; mkfifo "$fifo"
  t0=$(date +%s%N)
  PORT=0 PELORCAST_DATA_DIR="$data" PELORCAST_NO_BROWSER=1 HOME="$work/home" "$HOST_BIN" >"$fifo" 2>"$work/host.log" &
  local pid=$!
  exec 3<"$fifo"
  while IFS= read -r -t 30 line <&3; do
    case "$line" in PELORCAST_READY\ *) break ;; esac
  done
  t1=$(date +%s%N)
  kill -TERM "$pid"; cat <&3 >/dev/null || true; wait "$pid" || true
  exec 3<&-
  echo $(( (t1 - t0) / 1000000 ))
}

mkdir -p "$work/home"
times=()
for i in $(seq "$RUNS"); do times+=("$(start_once "$work/data-$i")"); done
printf 'start to ready line, fresh data folder (ms): %s\n' "$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')"
if command -v strace >/dev/null; then
  # One more start under strace: the flushes before the ready line is written.
  fifo="$work/ready-strace"; mkfifo "$fifo"
  PORT=0 PELORCAST_DATA_DIR="$work/data-strace" PELORCAST_NO_BROWSER=1 HOME="$work/home" \
    strace -f -qq -e trace=fsync,fdatasync,write -o "$work/strace.log" "$HOST_BIN" >"$fifo" 2>/dev/null &
  spid=$!
  exec 3<"$fifo"
  while IFS= read -r -t 30 line <&3; do case "$line" in PELORCAST_READY\ *) break ;; esac; done
  hpid=$(pgrep -P "$spid" || true)
  [ -n "$hpid" ] && kill -TERM "$hpid"
  cat <&3 >/dev/null || true; wait "$spid" || true
  flushes=$(sed '/PELORCAST_READY/,$d' "$work/strace.log" | grep -c 'sync(' || true)
  printf 'flushes before the ready line: %s\n' "$flushes"
fi
