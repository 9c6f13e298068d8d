#!/usr/bin/env bash
# GET /api/host with keep-alive under wrk, beside nginx serving a static
# JSON file of the same size on loopback, in one run: the two take turns,
# ROUNDS times each (host, nginx, host, nginx, ...), so a change in the
# machine's load falls on both alike. Each turn's figures are printed, then
# the median over the turns of each server and their ratios.
#
#   bench/http/run.sh [build-folder]   (default: build)
#
# Settings: DURATION (seconds per turn, 5), ROUNDS (4), CONNECTIONS (64),
# THREADS (4); the host's own settings (PELORCAST_IO_THREADS) pass through.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-4}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
HOST_BIN="$BUILD/ax-host"
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench/http: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -x "$HOST_BIN" ] || { echo "bench/http: build first ($HOST_BIN is missing)" >&2; exit 1; }

work=$(mktemp -d)
host_pid=""; nginx_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The host, on a free port, its ready line read for the port and token.
mkfifo "$work/ready"
PORT=0 PELORCAST_DATA_DIR="$work/data" PELORCAST_NO_BROWSER=1 "$HOST_BIN" >"$work/ready" 2>"$work/host.log" &
host_pid=$!
exec 3<"$work/ready"
url=""
while IFS= read -r -t 30 line <&3; do
  case "$line" in PELORCAST_READY\ *) url=${line#PELORCAST_READY }; break ;; esac
done
[ -n "$url" ] || { echo "bench/http: the host did not start" >&2; cat "$work/host.log" >&2; exit 1; }
cat <&3 >/dev/null &
port=$(echo "$url" | sed -E 's|http://127.0.0.1:([0-9]+)/.*|\1|')
token=${url#*\?t=}
api="http://127.0.0.1:$port/api/host"

# nginx with the same answer as a file.
mkdir -p "$work/www"
curl -fsS -H "Authorization: Bearer $token" "$api" >"$work/www/host.json"
size=$(stat -c %s "$work/www/host.json")
# A free loopback port: the first of a few random ones that nothing answers on.
nginx_port=""
for _ in $(seq 20); do
  p=$(shuf -i 20000-60000 -n 1)
  if ! (exec 9<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then nginx_port=$p; break; fi
done
[ -n "$nginx_port" ] || { echo "bench/http: no free port for nginx" >&2; exit 1; }
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  types { application/json json; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /api/host { try_files /host.json =404; add_header Cache-Control no-store; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do curl -fsS "http://127.0.0.1:$nginx_port/api/host" >/dev/null 2>&1 && break; sleep 0.1; done

measure() {  # name url [header]
  local out
  if [ -n "${3:-}" ]; then
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -H "$3" "$2")
  else
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$2")
  fi
  local rps p99 p50
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  printf '%-8s %12s req/s   p50 %-9s p99 %s   (load %s)\n' "$1" "$rps" "$p50" "$p99" "$(cut -d' ' -f1 /proc/loadavg)"
  # wrk writes latencies with their unit (us, ms, s): kept in ms.
  echo "$rps $(to_ms "$p99")" >>"$work/$1.turns"
}

to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n
  }'
}

median() {  # column file
  awk -v c="$1" '{ print $c }' "$2" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "GET /api/host, $size bytes, keep-alive, $CONNECTIONS connections, $THREADS wrk threads, $ROUNDS turns of ${DURATION}s each, $(nproc) cores"
for _ in $(seq "$ROUNDS"); do
  measure ax-host "$api" "Authorization: Bearer $token"
  measure nginx "http://127.0.0.1:$nginx_port/api/host"
done
a_rps=$(median 1 "$work/ax-host.turns"); n_rps=$(median 1 "$work/nginx.turns")
a_p99=$(median 2 "$work/ax-host.turns"); n_p99=$(median 2 "$work/nginx.turns")
printf 'median   ax-host %s req/s p99 %s ms   nginx %s req/s p99 %s ms\n' "$a_rps" "$a_p99" "$n_rps" "$n_p99"
awk -v a="$a_rps" -v n="$n_rps" -v ap="$a_p99" -v np="$n_p99" \
  'BEGIN { printf "ratio ax-host/nginx: requests %.2f, p99 %.2f\n", a / n, ap / np }'
