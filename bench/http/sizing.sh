#!/usr/bin/env bash
# The measurement that sizes the host's connection threads: bench/http/run.sh
# (its unpinned row: wrk with THREADS threads, 8 unless set, nobody pinned)
# for every count of PELORCAST_IO_THREADS in IO_COUNTS, each beside nginx at
# `worker_processes auto` and at the same count, at each number of
# connections in CONNECTION_SETS, on the machine as it is ("quiet") and
# with LOAD_PROCS busy processes beside it ("busy"); then the screens'
# fan-out bench (build/bench/stream/bench_stream) for every count, quiet
# and busy. Meant for a sitting with nothing else on the machine: the
# quiet figures are only quiet then.
#
# Every run's own output goes to OUT (a new folder under the build folder
# unless set); the end prints one table of the summaries: requests/s, p99
# and CPU a request of both sides, their ratios, wrk's cores in the host's
# turns (near its thread count: the client was the limit) and the largest
# ratio of one turn's p99 to nginx's.
#
#   bench/http/sizing.sh [build-folder]   (default: build)
#
# Settings: IO_COUNTS ("default 6 8 10 12"; "default" leaves the host's own
# count), CONNECTION_SETS ("64 256"), LOADS ("quiet busy"), LOAD_PROCS
# (half the cores), FANOUT (1: run the fan-out bench; 0: skip it),
# FANOUT_SCREENS ("1 10 100"), OUT; run.sh's DURATION, ROUNDS and THREADS
# pass through.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
IO_COUNTS=${IO_COUNTS:-default 6 8 10 12}
CONNECTION_SETS=${CONNECTION_SETS:-64 256}
LOADS=${LOADS:-quiet busy}
LOAD_PROCS=${LOAD_PROCS:-$(( $(nproc) / 2 ))}
FANOUT=${FANOUT:-1}
FANOUT_SCREENS=${FANOUT_SCREENS:-1 10 100}
OUT=${OUT:-$(mktemp -d -p "$PWD/$BUILD" sizing-XXXXXX)}
mkdir -p "$OUT"
STREAM_BIN="$BUILD/bench/stream/bench_stream"
if [ "$FANOUT" = 1 ] && [ ! -x "$STREAM_BIN" ]; then
  echo "bench/http/sizing: build bench_stream first ($STREAM_BIN is missing), or set FANOUT=0" >&2
  exit 1
fi

load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
trap stop_load EXIT
# Busy: processes that each keep a core at work, hashing zeros.
start_load() {
  for _ in $(seq "$LOAD_PROCS"); do
    sha256sum /dev/zero >/dev/null &
    load_pids+=("$!")
  done
}

# One run.sh: its output kept, its summary line tagged with the load.
http_run() {  # load connections io-count nginx-workers
  local name="http-$1-c$2-io$3-nginx$4"
  local env=(ROWS=unpinned CONNECTIONS="$2" NGINX_WORKERS="$4")
  [ "$3" != default ] && env+=(PELORCAST_IO_THREADS="$3")
  echo "== $name"
  if ! env "${env[@]}" bench/http/run.sh "$BUILD" >"$OUT/$name.txt" 2>&1; then
    echo "   failed: see $OUT/$name.txt"
    tail -n 5 "$OUT/$name.txt" | sed 's/^/   /'
    return 0
  fi
  grep '^summary ' "$OUT/$name.txt" | sed "s/^summary /load=$1 /" >>"$OUT/summaries.txt"
  grep -E '^(median|ratio|largest)' "$OUT/$name.txt" | sed 's/^/   /'
}

fanout_run() {  # load io-count
  local name="fanout-$1-io$2"
  echo "== $name"
  # shellcheck disable=SC2086  # the screen counts are words
  if [ "$2" = default ]; then
    "$STREAM_BIN" $FANOUT_SCREENS >"$OUT/$name.txt" 2>&1 || echo "   failed: see $OUT/$name.txt"
  else
    PELORCAST_IO_THREADS="$2" "$STREAM_BIN" $FANOUT_SCREENS >"$OUT/$name.txt" 2>&1 || echo "   failed: see $OUT/$name.txt"
  fi
  sed 's/^/   /' "$OUT/$name.txt" | tail -n 8
}

: >"$OUT/summaries.txt"
echo "sizing the connection threads: $(nproc) cores, output in $OUT"
for load in $LOADS; do
  stop_load
  [ "$load" = busy ] && start_load
  for connections in $CONNECTION_SETS; do
    for io in $IO_COUNTS; do
      http_run "$load" "$connections" "$io" auto
      # nginx at the host's count too, where the count is a number.
      [ "$io" != default ] && http_run "$load" "$connections" "$io" "$io"
    done
  done
  if [ "$FANOUT" = 1 ]; then
    for io in $IO_COUNTS; do fanout_run "$load" "$io"; done
  fi
done
stop_load

echo
printf '%-6s %5s %8s %6s %10s %9s %8s %10s %9s %8s %7s %7s %7s %9s %10s\n' load conns io nginx host-rps host-p99 host-us \
  nginx-rps nginx-p99 nginx-us rps× p99× cpu× wrk-cores worst-turn
awk '{
  for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "%-6s %5s %8s %6s %10s %9s %8s %10s %9s %8s %7.2f %7.2f %7.2f %9s %10s\n", v["load"], v["connections"],
    v["io_threads"], v["nginx_workers"], v["host_rps"], v["host_p99_ms"], v["host_cpu_us"], v["nginx_rps"],
    v["nginx_p99_ms"], v["nginx_cpu_us"], v["host_rps"] / v["nginx_rps"], v["host_p99_ms"] / v["nginx_p99_ms"],
    v["host_cpu_us"] / v["nginx_cpu_us"], v["host_wrk_cores"], v["worst_turn_p99_ratio"]
}' "$OUT/summaries.txt"
