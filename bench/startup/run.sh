#!/usr/bin/env bash
# Start to ready line: the host started on a fresh data folder (in a
# temporary folder of the system's, $TMPDIR or /tmp; its file system is
# printed first, and a memory file system is named as such, for its
# flushes cost nothing: set TMPDIR to a folder on a disk) until it prints
# its "PELORCAST_READY" line, then stopped; RUNS times (10), the times
# sorted; the memory of one host left idle IDLE_SECONDS (5) after its ready
# line and again IDLE_SECONDS after LOAD_SECONDS (2) of GET /api/host under
# wrk (64 connections; curl one after another without wrk): resident,
# proportional (PSS) and private bytes from /proc/<pid>/smaps (private: in
# each mapping the larger of its anonymous pages and the pages it wrote,
# the host's own whoever else maps the same files), and the program's own
# resident pages; and the flushes of one start counted under strace when
# it is there.
#
#   bench/startup/run.sh [build-folder]   (default: build; HOST_BIN=<program>
#   to start another build of the host)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
RUNS=${RUNS:-10}
IDLE_SECONDS=${IDLE_SECONDS:-5}
LOAD_SECONDS=${LOAD_SECONDS:-2}
HOST_BIN=${HOST_BIN:-$BUILD/ax-host}
[ -x "$HOST_BIN" ] || { echo "bench/startup: build first ($HOST_BIN is missing)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ax-startup-XXXXXX")
trap 'rm -rf "$work"' EXIT
fs_type=$(stat -f -c %T "$work")
case "$fs_type" in
  tmpfs|ramfs) echo "data folders in $work ($fs_type: a memory file system, where a flush costs nothing; set TMPDIR to a folder on a disk)" ;;
  *) echo "data folders in $work ($fs_type)" ;;
esac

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

# A process's resident, proportional and private memory.
memory_of() {  # pid
  awk '/^Rss:/ { r += $2 } /^Pss:/ { p += $2 } /^Anonymous:/ { a = $2 } /^Private_Dirty:/ { d = $2 }
    /^VmFlags:/ { o += (a > d ? a : d); a = d = 0 }
    END { o += (a > d ? a : d); printf "RSS %.1f MB, PSS %.1f MB, private %.1f MB", r / 1024, p / 1024, o / 1024 }' \
    "/proc/$1/smaps"
}

# One host left idle after its ready line, then after a load: its memory.
fifo="$work/ready-idle"; mkfifo "$fifo"
PORT=0 PELORCAST_DATA_DIR="$work/data-idle" PELORCAST_NO_BROWSER=1 HOME="$work/home" "$HOST_BIN" >"$fifo" 2>"$work/host.log" &
ipid=$!
exec 3<"$fifo"
url=""
while IFS= read -r -t 30 line <&3; do case "$line" in PELORCAST_READY\ *) url=${line#PELORCAST_READY }; break ;; esac; done
cat <&3 >/dev/null &
sleep "$IDLE_SECONDS"
program=$(readlink -f "$HOST_BIN")
echo "idle $IDLE_SECONDS s after the ready line: $(memory_of "$ipid")"
awk -v p="$program" '/^[0-9a-f]+-[0-9a-f]+ / { mine = ($6 == p); code = ($2 ~ /x/) } mine && /^Rss:/ { if (code) c += $2; else d += $2 }
  END { printf "  the program'"'"'s own resident pages: code %.1f MB, data %.1f MB\n", c / 1024, d / 1024 }' "/proc/$ipid/smaps"
api="$(echo "$url" | sed -E 's|^(http://127.0.0.1:[0-9]+)/.*|\1|')/api/host"
auth="Authorization: Bearer ${url#*\?t=}"
if command -v wrk >/dev/null; then
  load="wrk, 64 connections, ${LOAD_SECONDS} s"
  wrk -t2 -c64 -d"${LOAD_SECONDS}s" -H "$auth" "$api" >/dev/null
else
  load="curl one after another, ${LOAD_SECONDS} s"
  until_s=$(( $(date +%s) + LOAD_SECONDS ))
  while [ "$(date +%s)" -lt "$until_s" ]; do curl -fsS -H "$auth" "$api" >/dev/null; done
fi
sleep "$IDLE_SECONDS"
echo "idle $IDLE_SECONDS s after GET /api/host ($load): $(memory_of "$ipid")"
kill -TERM "$ipid"; wait "$ipid" || true
exec 3<&-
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
