#!/usr/bin/env bash
# GET /api/host with keep-alive under wrk, beside nginx serving a static
# JSON file of the same size on loopback, set up as for any small static
# file (its open-file cache on, no access log), in one run: the two take turns,
# ROUNDS times each (host, nginx, host, nginx, ...), so a change in the
# machine's load falls on both alike. Each turn's figures are printed, then
# the median over the turns of each server, their ratios and the largest
# ratio of one turn's p99 to the nginx turn after it; a "summary" line
# holds them as key=value for scripts (bench/http/sizing.sh).
#
# Two rows, each its own turns (ROWS):
#   pinned    both servers on the same cores (SERVER_CORES), wrk on the
#             others (CLIENT_CORES) with a thread for each, nginx with a
#             worker for each server core: what each server does with the
#             same cores while the client has cores of its own;
#   unpinned  the three wherever the system runs them, wrk with THREADS
#             threads, nginx at NGINX_WORKERS.
# Beside each turn's rate: the server's CPU time (user and system, all its
# threads or workers) a request took, the system time of it, and wrk's CPU
# over the turn in cores: a wrk near its thread count is the client's
# limit, not the server's. With CALLS=1 (and perf), the server's system
# calls and task switches a request too, counted by the kernel over the
# turn (the count costs the server some of its rate).
#
# The size of each server's answer head (its status line and headers) is
# printed before the turns: the body is the same file's bytes, the heads
# are each server's own (nginx adds its name, the date, the file's time,
# its tag and its ranges).
#
# Both must really answer: each is asked first until it answers 200 with
# the file's bytes, and the bench fails on any answer that is not 2xx in a
# turn (wrk's count) and on any line in nginx's error log. nginx's workers
# run as the caller, so they read what the caller wrote.
#
#   bench/http/run.sh [build-folder]   (default: build)
#
# Settings: DURATION (seconds per turn, 5), ROUNDS (4), CONNECTIONS (64),
# ROWS ("pinned unpinned"), SERVER_CORES (a taskset list, the first two in
# every five cores: as many as the host's connection threads), CLIENT_CORES
# (the other cores), THREADS (wrk's threads unpinned, 8), NGINX_WORKERS
# (nginx's worker_processes unpinned, auto); the host's own settings
# (PELORCAST_IO_THREADS) pass through.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-4}
CONNECTIONS=${CONNECTIONS:-64}
ROWS=${ROWS:-pinned unpinned}
THREADS=${THREADS:-8}
NGINX_WORKERS=${NGINX_WORKERS:-auto}
CORES=$(nproc)
server_count=$(( CORES * 2 / 5 < 2 ? 2 : CORES * 2 / 5 ))
SERVER_CORES=${SERVER_CORES:-0-$(( server_count - 1 ))}
CLIENT_CORES=${CLIENT_CORES:-$server_count-$(( CORES - 1 ))}
HOST_BIN="$BUILD/ax-host"
# CALLS=1: each turn's system calls and task switches a request (perf).
call_events="raw_syscalls:sys_enter,context-switches,cpu-migrations"
for c in read recvfrom recvmsg readv write writev sendmsg sendto pread64 epoll_wait epoll_pwait epoll_ctl \
  timerfd_settime futex accept4 setsockopt ioctl fcntl; do
  call_events+=",syscalls:sys_enter_$c"
done
[ "${CALLS:-0}" = 1 ] && { command -v perf >/dev/null || { echo "bench/http: CALLS=1 needs perf" >&2; exit 1; }; }
for tool in wrk nginx curl taskset; do
  command -v "$tool" >/dev/null || { echo "bench/http: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -x "$HOST_BIN" ] || { echo "bench/http: build first ($HOST_BIN is missing)" >&2; exit 1; }

# The number of cores in a taskset list ("0-5,8").
count_cores() {
  echo "$1" | tr ',' '\n' | awk -F- '{ n += ($2 == "" ? 1 : $2 - $1 + 1) } END { print n }'
}

work=$(mktemp -d)
host_pid=""; nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=""
}
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  stop_nginx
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

# nginx's answer: the host's, as a file.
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

# nginx with `worker_processes $1`, started anew for each row.
start_nginx() {  # workers
  stop_nginx
  cat >"$work/nginx.conf" <<CONF
$nginx_user
worker_processes $1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  # As nginx is set up to serve a small static file: the file's descriptor
  # and its size kept between requests, not opened and closed for each.
  # sendfile stays off (nginx's default), its faster road for a file this
  # small: one writev of the head and the body read into memory.
  open_file_cache max=16 inactive=60s;
  open_file_cache_valid 60s;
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
  ready nginx "http://127.0.0.1:$nginx_port/api/host"
  kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start"
  [ -s "$work/nginx-error.log" ] && fail "nginx wrote errors before the first turn"
  return 0
}

# Every thread of the process (its workers' too, for nginx's master) on
# the cores of taskset list $2.
pin() {  # pid cores
  local pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    taskset -a -p -c "$2" "$pid" >/dev/null
  done
}

# The CPU time (user and system, in clock ticks) the process and its
# children's processes (nginx's workers) have taken so far, and the
# system time of it; a child that ended since it was listed (one the host
# started and waited for) is passed over.
cpu_ticks() {  # pid
  local pid stat total=0 system=0
  for pid in "$1" $(pgrep -P "$1" || true); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # After the name, the 12th and 13th fields are utime and stime.
    read -r u s <<<"$(echo "${stat##*) }" | awk '{ print $12, $13 }')"
    total=$(( total + u + s )); system=$(( system + s ))
  done
  echo "$total $system"
}
ticks_per_second=$(getconf CLK_TCK)

# "1m2.345s" in seconds.
to_seconds() {
  echo "$1" | awk -F'[ms]' '{ printf "%.3f", $1 * 60 + $2 }'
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

# One turn of wrk at `url` (wrk on `client` cores when given, else
# anywhere) with the server's CPU a request and wrk's own CPU beside it.
measure() {  # row name server-pid threads client-cores url [header]
  local row=$1 name=$2 server=$3 threads=$4 client=$5 target=$6 header=${7:-}
  local run=(wrk -t"$threads" -c"$CONNECTIONS" -d"${DURATION}s" --latency)
  [ -n "$header" ] && run+=(-H "$header")
  [ -n "$client" ] && run=(taskset -c "$client" "${run[@]}")
  local before after out counting=""
  if [ "${CALLS:-0}" = 1 ]; then
    # The server's system calls and task switches counted by the kernel's
    # tracepoints over the turn (all its threads, nginx's workers too).
    counting=$(pgrep -P "$server" | tr '\n' ',')$server
    run=(perf stat -x, -o "$work/calls" -e "$call_events" -p "$counting" -- "${run[@]}")
  fi
  before=$(cpu_ticks "$server")
  # wrk's own CPU: the times of the subshell's children once it has
  # ended (the builtin's second line; written where it runs, unforked).
  out=$( "${run[@]}" "$target"; times >"$work/times" )
  after=$(cpu_ticks "$server")
  local rps p99 p50 bad errors requests wrk_user wrk_system
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  requests=$(echo "$out" | awk '/ requests in / {print $1}')
  read -r wrk_user wrk_system <<<"$(sed -n 2p "$work/times")"
  # wrk names answers that are not 2xx or 3xx, and a 3xx is no answer here
  # either: every answer must be the 200 asked for.
  bad=$(echo "$out" | awk -F': *' '/Non-2xx or 3xx responses/ {print $2}')
  errors=$(echo "$out" | awk '/Socket errors/ {sub(/^ *Socket errors: */, ""); print}')
  [ -n "$rps" ] && [ -n "$requests" ] || fail "wrk gave no figure for $name: $out"
  [ -z "$bad" ] || fail "$name gave $bad answers that were not 2xx in a turn"
  [ -s "$work/nginx-error.log" ] && fail "nginx wrote errors in $name's turn"
  local cpu_us sys_us wrk_cores
  read -r before before_sys <<<"$before"; read -r after after_sys <<<"$after"
  cpu_us=$(awk -v t=$(( after - before )) -v hz="$ticks_per_second" -v n="$requests" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }')
  sys_us=$(awk -v t=$(( after_sys - before_sys )) -v hz="$ticks_per_second" -v n="$requests" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }')
  wrk_cores=$(awk -v u="$(to_seconds "$wrk_user")" -v s="$(to_seconds "$wrk_system")" -v d="$DURATION" \
    'BEGIN { printf "%.2f", (u + s) / d }')
  printf '%-8s %-8s %12s req/s   p50 %-9s p99 %-9s CPU %6s us a request (system %5s)   wrk %5s cores   (load %s)%s\n' \
    "$row" "$name" "$rps" "$p50" "$p99" "$cpu_us" "$sys_us" "$wrk_cores" "$(cut -d' ' -f1 /proc/loadavg)" \
    "${errors:+   socket errors: $errors}"
  if [ -n "$counting" ]; then
    # Each counted event a request, the ones under 0.01 left out.
    awk -F, -v n="$requests" -v who="$name" '
      $1 ~ /^[0-9.]+$/ && $1 / n >= 0.01 { e = $3; sub(/^(syscalls:sys_enter_|raw_syscalls:sys_enter)/, "", e); if (e == "") e = "all calls"; l = l sprintf("  %s %.2f", e, $1 / n) }
      END { printf "         %-8s a request:%s\n", who, l }' "$work/calls"
  fi
  # wrk writes latencies with their unit (us, ms, s): kept in ms.
  echo "$rps $(to_ms "$p99") $cpu_us $wrk_cores $sys_us" >>"$work/$row-$name.turns"
}

# The bytes of an answer's head: its status line, its headers and the
# blank line that ends them, as curl received them.
head_bytes() {  # url [header]
  if [ -n "${2:-}" ]; then
    curl -sS -D "$work/head" -o /dev/null -H "$2" "$1"
  else
    curl -sS -D "$work/head" -o /dev/null "$1"
  fi
  stat -c %s "$work/head"
}

ready ax-host "$api" "Authorization: Bearer $token"
host_head=$(head_bytes "$api" "Authorization: Bearer $token")
all_cores="0-$(( CORES - 1 ))"
echo "GET /api/host, $size bytes, keep-alive, $CONNECTIONS connections, $ROUNDS turns of ${DURATION}s each, $CORES cores"
for row in $ROWS; do
  case "$row" in
    pinned)
      workers=$(count_cores "$SERVER_CORES")
      threads=$(count_cores "$CLIENT_CORES")
      client=$CLIENT_CORES
      start_nginx "$workers"
      pin "$host_pid" "$SERVER_CORES"
      pin "$nginx_pid" "$SERVER_CORES"
      echo "pinned: both servers on cores $SERVER_CORES, nginx at $workers workers; wrk on cores $CLIENT_CORES with $threads threads"
      ;;
    unpinned)
      workers=$NGINX_WORKERS
      threads=$THREADS
      client=""
      start_nginx "$workers"
      pin "$host_pid" "$all_cores"
      echo "unpinned: nginx at $workers workers, wrk with $threads threads"
      ;;
    *) fail "unknown row $row (pinned, unpinned)" ;;
  esac
  nginx_head=$(head_bytes "http://127.0.0.1:$nginx_port/api/host")
  echo "answer heads: ax-host $host_head bytes, nginx $nginx_head bytes (each with the same $size-byte body)"
  for _ in $(seq "$ROUNDS"); do
    measure "$row" ax-host "$host_pid" "$threads" "$client" "$api" "Authorization: Bearer $token"
    measure "$row" nginx "$nginx_pid" "$threads" "$client" "http://127.0.0.1:$nginx_port/api/host"
  done
  a="$work/$row-ax-host.turns"; n="$work/$row-nginx.turns"
  a_rps=$(median 1 "$a"); n_rps=$(median 1 "$n")
  a_p99=$(median 2 "$a"); n_p99=$(median 2 "$n")
  a_cpu=$(median 3 "$a"); n_cpu=$(median 3 "$n")
  a_wrk=$(median 4 "$a"); n_wrk=$(median 4 "$n")
  a_sys=$(median 5 "$a"); n_sys=$(median 5 "$n")
  printf 'median   %-8s ax-host %s req/s p99 %s ms CPU %s us (system %s) wrk %s cores   nginx %s req/s p99 %s ms CPU %s us (system %s) wrk %s cores\n' \
    "$row" "$a_rps" "$a_p99" "$a_cpu" "$a_sys" "$a_wrk" "$n_rps" "$n_p99" "$n_cpu" "$n_sys" "$n_wrk"
  awk -v r="$row" -v a="$a_rps" -v n="$n_rps" -v ap="$a_p99" -v np="$n_p99" -v ac="$a_cpu" -v nc="$n_cpu" \
    'BEGIN { printf "ratio    %-8s ax-host/nginx: requests %.2f, p99 %.2f, CPU a request %.2f\n", r, a / n, ap / np, ac / nc }'
  # Each host turn's p99 beside the nginx turn that followed it.
  worst=$(paste -d' ' "$a" "$n" | awk '{ r = $2 / $7; if (r > w) w = r } END { printf "%.2f", w }')
  echo "largest ratio of a turn's p99 to nginx's ($row): $worst"
  printf 'summary row=%s io_threads=%s nginx_workers=%s connections=%s wrk_threads=%s host_rps=%s host_p99_ms=%s host_cpu_us=%s host_sys_us=%s host_wrk_cores=%s nginx_rps=%s nginx_p99_ms=%s nginx_cpu_us=%s nginx_sys_us=%s nginx_wrk_cores=%s worst_turn_p99_ratio=%s host_head_bytes=%s nginx_head_bytes=%s\n' \
    "$row" "${PELORCAST_IO_THREADS:-default}" "$workers" "$CONNECTIONS" "$threads" "$a_rps" "$a_p99" "$a_cpu" "$a_sys" "$a_wrk" \
    "$n_rps" "$n_p99" "$n_cpu" "$n_sys" "$n_wrk" "$worst" "$host_head" "$nginx_head"
done
