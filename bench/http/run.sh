#!/usr/bin/env bash
# GET /api/host with keep-alive under wrk, beside nginx serving a static
# JSON file of the same size on loopback, in one run: the two take turns,
# ROUNDS times each (host, nginx, host, nginx, ...), so a change in the
# machine's load falls on both alike. Each turn's figures are printed, then
# the median over the turns of each server, their ratios and the largest
# ratio of one turn's p99 to the nginx turn after it; a last "summary" line
# holds them as key=value for scripts (bench/http/sizing.sh).
#
# Both must really answer: each is asked first until it answers 200 with
# the file's bytes, and the bench fails on any answer that is not 2xx in a
# turn (wrk's count) and on any line in nginx's error log. nginx's workers
# run as the caller, so they read what the caller wrote.
#
#   bench/http/run.sh [build-folder]   (default: build)
#
# Settings: DURATION (seconds per turn, 5), ROUNDS (4), CONNECTIONS (64),
# THREADS (4), NGINX_WORKERS (nginx's worker_processes, auto); the host's
# own settings (PELORCAST_IO_THREADS) pass through.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-4}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
NGINX_WORKERS=${NGINX_WORKERS:-auto}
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
# A free loopback port: the first of a few random ones that nothing answers
# on, below the range the system hands out to outgoing connections (on a busy
# machine thousands of them, closed and waiting, keep their ports from a bind).
nginx_port=""
first_outgoing=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
for _ in $(seq 20); do
  p=$(shuf -i 10000-$((first_outgoing - 1)) -n 1)
  if ! (exec 9<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then nginx_port=$p; break; fi
done
[ -n "$nginx_port" ] || { echo "bench/http: no free port for nginx" >&2; exit 1; }
# A master started by root hands its workers to "nobody" unless told
# otherwise; one started by anyone else keeps them as the caller.
nginx_user=""
[ "$(id -u)" = 0 ] && nginx_user="user $(id -un) $(id -gn);"
cat >"$work/nginx.conf" <<CONF
$nginx_user
worker_processes $NGINX_WORKERS;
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

fail() {
  echo "bench/http: $*" >&2
  if [ -s "$work/nginx-error.log" ]; then
    echo "nginx's error log:" >&2
    head -n 5 "$work/nginx-error.log" >&2
  fi
  exit 1
}

# Asked until it answers 200 with the file's bytes (fifty tries, 0.1 s apart).
ready() {  # name url [header]
  local code=""
  for _ in $(seq 50); do
    if [ -n "${3:-}" ]; then
      code=$(curl -sS -o "$work/answer" -w '%{http_code}' -H "$3" "$2" 2>/dev/null || true)
    else
      code=$(curl -sS -o "$work/answer" -w '%{http_code}' "$2" 2>/dev/null || true)
    fi
    if [ "$code" = 200 ] && cmp -s "$work/answer" "$work/www/host.json"; then return 0; fi
    sleep 0.1
  done
  fail "$1 did not answer 200 with the file's bytes at $2 (its last answer: ${code:-none})"
}
ready ax-host "$api" "Authorization: Bearer $token"
kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start"
ready nginx "http://127.0.0.1:$nginx_port/api/host"
[ -s "$work/nginx-error.log" ] && fail "nginx wrote errors before the first turn"

measure() {  # name url [header]
  local out
  if [ -n "${3:-}" ]; then
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -H "$3" "$2")
  else
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$2")
  fi
  local rps p99 p50 bad errors
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  # wrk names answers that are not 2xx or 3xx, and a 3xx is no answer here
  # either: every answer must be the 200 asked for.
  bad=$(echo "$out" | awk -F': *' '/Non-2xx or 3xx responses/ {print $2}')
  errors=$(echo "$out" | awk '/Socket errors/ {sub(/^ *Socket errors: */, ""); print}')
  printf '%-8s %12s req/s   p50 %-9s p99 %s   (load %s)%s\n' "$1" "$rps" "$p50" "$p99" \
    "$(cut -d' ' -f1 /proc/loadavg)" "${errors:+   socket errors: $errors}"
  [ -n "$rps" ] || fail "wrk gave no figure for $1: $out"
  [ -z "$bad" ] || fail "$1 gave $bad answers that were not 2xx in a turn"
  [ -s "$work/nginx-error.log" ] && fail "nginx wrote errors in $1's turn"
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
# Each host turn's p99 beside the nginx turn that followed it.
worst=$(paste -d' ' "$work/ax-host.turns" "$work/nginx.turns" |
  awk '{ r = $2 / $4; if (r > w) w = r } END { printf "%.2f", w }')
echo "largest ratio of a turn's p99 to nginx's: $worst"
printf 'summary io_threads=%s nginx_workers=%s connections=%s host_rps=%s host_p99_ms=%s nginx_rps=%s nginx_p99_ms=%s worst_turn_p99_ratio=%s\n' \
  "${PELORCAST_IO_THREADS:-default}" "$NGINX_WORKERS" "$CONNECTIONS" "$a_rps" "$a_p99" "$n_rps" "$n_p99" "$worst"
