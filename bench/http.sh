#!/usr/bin/env bash
# HTTP benchmark of the service, and of nginx on the same cores in the same run when it is installed, on each
# set of server cores in turn, the servers of one set stopped before the next set's start: keep-alive GET
# /health and /api/v1/dashboard with wrk at 64 and 256 connections, and GET /health with a new connection for
# each request ("Connection: close") at 64 and 256 (requests per second, p50 and p99 latency, each the median
# of the rounds), a table for each set. On the first set only, a mixed load on the benchmark-only program
# (the service with slow paths, bench/blocking): keep-alive GET /health at 64 connections while more
# connections keep calls running that sleep in the handler (unannounced) or in a statement through the pool
# (announced), with the fast requests' p99 beside their p99 without the slow ones; the slowest /health on 8
# kept connections while 1,500 calls begin blocking at once; the resident memory before and 10 s after
# 1,000 calls of 0.5 s at once; and the resident memory that each idle keep-alive connection costs, with
# 10,000 open. Figures, not a pass or fail. Loopback only.
#
# Usage: bench/http.sh
#   QUARN_BENCH_DURATION     wrk run per case (default 10s)
#   QUARN_BENCH_ROUNDS       runs of every case, the service and nginx in turn (default 3)
#   QUARN_BENCH_SERVER_CPUS  sets of cores for the servers, separated by spaces (default "0,1 0-3"); nginx
#                            runs one worker per core of the set
#   QUARN_BENCH_CLIENT_CPUS  cores for wrk, one thread on each (default every core this script may run on
#                            that is not in the set; a set that leaves none is skipped)
#   QUARN_BENCH_IDLE         idle connections for the memory figure (default 10000)
#   QUARN_BENCH_SLOW_CONNS   connections with a slow call after another in the mixed load (default 16)
#   QUARN_BENCH_SLOW_MS      how long each slow call sleeps (default 10)
#   QUARN_BENCH_BURST        calls that begin blocking at once beside the kept connections (default 1500)
#   QUARN_BENCH_BUILD_DIR    release build directory (default build/release)
#   QUARN_BENCH_BINARY       the service's binary, to measure another build (default the one built here)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# The service needs its database; a throwaway one serves.
if [ -z "${QUARN_TEST_DATABASE_URL:-}" ]; then exec scripts/with-postgres "$0" "$@"; fi

duration=${QUARN_BENCH_DURATION:-10s}
rounds=${QUARN_BENCH_ROUNDS:-3}
read -ra server_sets <<<"${QUARN_BENCH_SERVER_CPUS:-0,1 0-3}"
idle=${QUARN_BENCH_IDLE:-10000}
slow_conns=${QUARN_BENCH_SLOW_CONNS:-16}
slow_ms=${QUARN_BENCH_SLOW_MS:-10}
burst=${QUARN_BENCH_BURST:-1500}
build=${QUARN_BENCH_BUILD_DIR:-build/release}

# shellcheck source=bench/wrk-common.sh
. bench/wrk-common.sh

scripts/install-deps wrk
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target quarn quarn_blocking >/dev/null
binary=$repo/$build/cmd/quarn/quarn
blocking_binary=$repo/$build/bench/blocking/quarn_blocking
# Another build of the service, to compare with this one.
[ -n "${QUARN_BENCH_BINARY:-}" ] && binary=$(realpath "$QUARN_BENCH_BINARY")

# Every idle connection is a descriptor on both sides.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge $((idle + 200)) ] || { say "open-file limit $(ulimit -n) is too low for $idle connections"; exit 1; }

work=$(mktemp -d /tmp/quarn-bench.XXXXXX)
pids=()
stop_servers() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_servers
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

nginx_bin=""
if command -v nginx >/dev/null || [ -x /usr/sbin/nginx ]; then
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
else
  say "nginx is not installed: figures for the service only"
fi

# Starts the service, and nginx with the service's own bodies, on $server_cpus.
start_servers() {
  quarn_port=$(free_port)
  start_service "$binary" "$quarn_port" "$work/quarn.log"
  quarn_pid=${pids[-1]}
  nginx_port=""
  [ -n "$nginx_bin" ] || return 0
  nginx_port=$(free_port)
  local health dashboard
  health=$(curl -fsS "http://127.0.0.1:$quarn_port/health")
  dashboard=$(curl -fsS "http://127.0.0.1:$quarn_port/api/v1/dashboard")
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $server_cores;
worker_rlimit_nofile $((idle + 1000));
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $((idle + 1000)); }
http {
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { default_type application/json; return 200 '$health'; }
    location = /api/v1/dashboard { default_type application/json; return 200 '$dashboard'; }
    location / { default_type "text/plain; charset=utf-8"; return 404 "404 page not found\n"; }
  }
}
CONF
  # shellcheck disable=SC2094 # nginx only writes to its log, through both
  taskset -c "$server_cpus" "$nginx_bin" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>>"$work/nginx/error.log" &
  pids+=("$!")
  wait_for "http://127.0.0.1:$nginx_port/health"
}

# Kilobytes resident in the process and its children (nginx's workers).
rss_kb() {  # pid
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status")))
  done
  echo "$total"
}

# Prints the resident bytes per idle keep-alive connection, measured with $idle of them open.
idle_cost() {  # port pid
  local before after fifo=$work/idle.$1
  mkfifo "$fifo"
  before=$(rss_kb "$2")
  python3 bench/http_idle.py "$1" "$idle" <"$fifo" >"$work/idle.out" &
  local client=$!
  exec {hold}>"$fifo"  # the client holds its connections until this closes
  for _ in $(seq 1 600); do grep -q ready "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$work/idle.out" || { say "the idle client did not get ready"; exit 1; }
  sleep 1
  after=$(rss_kb "$2")
  exec {hold}>&-
  wait "$client"
  rm -f "$fifo"
  say "rss of $2: ${before} kB before, ${after} kB with $idle idle connections"
  awk -v b="$before" -v a="$after" -v n="$idle" 'BEGIN { printf "%.0f\n", (a - b) * 1024 / n }'
}

cases=("keep-alive /health 64" "keep-alive /health 256" "keep-alive /api/v1/dashboard 64"
  "keep-alive /api/v1/dashboard 256" "close /health 64" "close /health 256")

# Every case for the rounds on the servers of $server_cpus, then their table.
measure_set() {
  say "service on cpus $server_cpus (port $quarn_port)${nginx_port:+, nginx on the same cpus (port $nginx_port)}, wrk on cpus $client_cpus with $threads threads, $duration per case"
  # Warm-up, so that both start with their buffers grown and their code paged in.
  run_wrk "$quarn_port" /health 64 >/dev/null
  [ -n "$nginx_port" ] && run_wrk "$nginx_port" /health 64 >/dev/null

  unset got
  declare -gA got  # "server|case" -> one "rps p50 p99" line per round
  local round c mode path conns server port figures
  for round in $(seq 1 "$rounds"); do
    for c in "${cases[@]}"; do
      read -r mode path conns <<<"$c"
      for server in quarn ${nginx_port:+nginx}; do
        port=$quarn_port
        [ "$server" = nginx ] && port=$nginx_port
        figures=$(run_wrk "$port" "$path" "$conns" "$mode")
        say "round $round: $server $c: $figures"
        got[$server|$c]+="$figures"$'\n'
      done
    done
  done

  local q_rps q_p50 q_p99 n_rps n_p50 n_p99
  printf '\n%s cores, median of %s rounds\n' "$server_cores" "$rounds"
  printf '%-10s %-18s %5s | %10s %8s %8s' mode path conns quarn_rps p50_us p99_us
  [ -n "$nginx_port" ] && printf ' | %10s %8s %8s | %9s %9s' nginx_rps p50_us p99_us rps_ratio p99_ratio
  printf '\n'
  for c in "${cases[@]}"; do
    read -r mode path conns <<<"$c"
    q_rps=$(median quarn "$c" 1) q_p50=$(median quarn "$c" 2) q_p99=$(median quarn "$c" 3)
    printf '%-10s %-18s %5s | %10s %8s %8s' "$mode" "$path" "$conns" "$q_rps" "$q_p50" "$q_p99"
    if [ -n "$nginx_port" ]; then
      n_rps=$(median nginx "$c" 1) n_p50=$(median nginx "$c" 2) n_p99=$(median nginx "$c" 3)
      printf ' | %10s %8s %8s | %9s %9s' "$n_rps" "$n_p50" "$n_p99" \
        "$(awk -v a="$q_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')" \
        "$(awk -v a="$q_p99" -v b="$n_p99" 'BEGIN { printf "%.2f", a / b }')"
    fi
    printf '\n'
  done
}

# The mixed loads: the fast requests alone first, then again while slow ones run beside them, sleeping in the
# handler (/sleep, unannounced) or in a statement through the pool (/pg_sleep, which announces its wait).
mixed_load() {
  local blocking_port b_rps b_p50 b_p99 m_rps m_p50 m_p99 s_rps slow_wrk slow
  blocking_port=$(free_port)
  start_service "$blocking_binary" "$blocking_port" "$work/blocking.log"
  blocking_pid=${pids[-1]}
  run_wrk "$blocking_port" /health 64 >/dev/null
  read -r b_rps b_p50 b_p99 < <(run_wrk "$blocking_port" /health 64)
  printf '\nmixed load: /health at 64 connections, and a slow path of %s ms on %s more connections\n' "$slow_ms" "$slow_conns"
  printf '%-20s | %10s %8s %8s | %8s %9s | %9s %10s\n' load fast_rps p50_us p99_us of_alone p99_ratio slow_rps slow_share
  printf '%-20s | %10s %8s %8s | %7s%% %9s | %9s %9s%%\n' "fast alone" "$b_rps" "$b_p50" "$b_p99" 100 1.00 0 0
  for slow in sleep pg_sleep; do
    taskset -c "$client_cpus" wrk -t2 -c"$slow_conns" -d"$duration" "http://127.0.0.1:$blocking_port/$slow/$slow_ms" \
      >"$work/slow.out" &
    slow_wrk=$!
    read -r m_rps m_p50 m_p99 < <(run_wrk "$blocking_port" /health 64)
    wait "$slow_wrk"
    s_rps=$(awk '/Requests\/sec:/ { printf "%.0f", $2 }' "$work/slow.out")
    printf '%-20s | %10s %8s %8s | %7s%% %9s | %9s %9s%%\n' "with /$slow/$slow_ms" "$m_rps" "$m_p50" "$m_p99" \
      "$(awk -v m="$m_rps" -v b="$b_rps" 'BEGIN { printf "%.0f", 100 * m / b }')" \
      "$(awk -v m="$m_p99" -v b="$b_p99" 'BEGIN { printf "%.2f", m / b }')" "$s_rps" \
      "$(awk -v s="$s_rps" -v f="$m_rps" 'BEGIN { printf "%.2f", 100 * s / (s + f) }')"
  done
  burst_load "$blocking_port"
}

# The slowest /health on 8 kept connections while $burst calls begin blocking at once, then the resident
# memory before and 10 s after 1,000 calls of 0.5 s.
burst_load() {  # port
  local fast_wrk slowest p99 before after
  taskset -c "$client_cpus" wrk -t2 -c8 -d6s --latency "http://127.0.0.1:$1/health" >"$work/burst-fast.out" &
  fast_wrk=$!
  sleep 1
  taskset -c "$client_cpus" python3 bench/http_burst.py "$1" "$burst" /sleep/2000 >"$work/burst.out" ||
    say "the burst was not answered whole: $(cat "$work/burst.out")"
  wait "$fast_wrk"
  read -r slowest p99 < <(awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v }
    $1 == "Latency" && $2 != "Distribution" { max = us($4) } $1 == "99%" { p99 = us($2) } END { printf "%.0f %.0f\n", max, p99 }' "$work/burst-fast.out")
  printf '\nburst: /health on 8 kept connections while %s calls of 2 s begin at once: slowest %s us, p99 %s us (%s)\n' \
    "$burst" "$slowest" "$p99" "$(tail -1 "$work/burst.out")"
  sleep 3
  before=$(rss_kb "$blocking_pid")
  taskset -c "$client_cpus" python3 bench/http_burst.py "$1" 1000 /sleep/500 >"$work/burst.out" ||
    say "the memory burst was not answered whole"
  sleep 10
  after=$(rss_kb "$blocking_pid")
  printf 'memory: %s kB resident before 1,000 calls of 0.5 s at once, %s kB 10 s after they ended (%s times)\n' \
    "$before" "$after" "$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a / b }')"
}

idle_figures() {
  local q_idle n_idle
  q_idle=$(idle_cost "$quarn_port" "$quarn_pid")
  [ -n "$nginx_port" ] && n_idle=$(idle_cost "$nginx_port" "$(cat "$work/nginx/nginx.pid")")
  printf '\nRSS per idle keep-alive connection (%d open): quarn %s bytes' "$idle" "$q_idle"
  if [ -n "$nginx_port" ]; then
    printf ', nginx %s bytes, ratio %s' "$n_idle" "$(awk -v a="$q_idle" -v b="$n_idle" 'BEGIN { printf "%.2f", a / b }')"
  fi
  printf '\n'
}

# The tables of all sets come first, then the figures taken once, on the first set measured.
once=$work/once.out
for server_cpus in "${server_sets[@]}"; do
  server_cores=$(taskset -c "$server_cpus" nproc)
  client_cpus=${QUARN_BENCH_CLIENT_CPUS:-$(other_cpus "$server_cpus")}
  if [ -z "$client_cpus" ]; then
    say "no core is left for wrk beside cpus $server_cpus: that set is skipped"
    continue
  fi
  threads=$(taskset -c "$client_cpus" nproc)
  start_servers
  measure_set
  if [ ! -e "$once" ]; then
    { mixed_load; idle_figures; } >"$once"
  fi
  stop_servers
done
[ -e "$once" ] || { say "no set of cores was measured"; exit 1; }
cat "$once"
