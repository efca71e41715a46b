# Sourced by bench/load.sh, bench/soak.sh and bench/stop.sh: builds the service and the checking client, and
# starts the service beside the throwaway PostgreSQL that scripts/with-postgres provides, listening on a
# loopback port, with an empty migration directory of its own mounted at the absolute path it reads.

bench_build=${QUARN_BENCH_BUILD:-build/bench-load}
quarn_bin=$bench_build/cmd/quarn/quarn
client_bin=$bench_build/bench/load/quarn_loadclient

# Builds with the release preset into $bench_build (or uses what QUARN_BENCH_BUILD names, already built).
bench_build_all() {
  if [ -z "${QUARN_BENCH_BUILD:-}" ]; then
    scripts/install-deps >/dev/null
    cmake --preset release -B "$bench_build" >/dev/null
    cmake --build "$bench_build" --target quarn quarn_loadclient >/dev/null
  fi
  [ -x "$quarn_bin" ] && [ -x "$client_bin" ] || { echo "bench: $quarn_bin or $client_bin is missing" >&2; exit 1; }
}

# Re-runs the calling script under scripts/with-postgres unless it already runs there.
bench_with_postgres() {
  if [ -z "${QUARN_TEST_DATABASE_URL:-}" ]; then exec scripts/with-postgres "$0" "$@"; fi
}

# Every connection costs the service and the client one descriptor each.
bench_raise_fd_limit() {
  local want=$1 hard
  hard=$(ulimit -Hn)
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then
    echo "bench: ulimit -Hn is $hard, below the $want descriptors this run needs" >&2
    exit 1
  fi
  ulimit -n "$want"
}

bench_work=$(mktemp -d /tmp/quarn-bench.XXXXXX)
quarn_pid=""
bench_cleanup() {
  if [ -n "$quarn_pid" ] && kill -0 "$quarn_pid" 2>/dev/null; then kill -KILL "$quarn_pid" 2>/dev/null || true; fi
  rm -rf "$bench_work"
}
trap bench_cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts the service and waits until it accepts connections; sets quarn_pid, quarn_port and quarn_log.
start_quarn() {
  mkdir -p "$bench_work/migrations"
  quarn_log=$bench_work/quarn.log
  quarn_port=$(free_port)
  local ns=(unshare --mount --propagation private)
  if [ "$(id -u)" = 0 ]; then
    mkdir -p /internal/migration
  else
    ns=(unshare --map-root-user --mount --propagation private)
  fi
  # unshare and sh both exec, so $! is the service's own process.
  QUARN_SERVER_HOST=127.0.0.1 QUARN_SERVER_PORT=$quarn_port QUARN_DATABASE_URL=$QUARN_TEST_DATABASE_URL \
    "${ns[@]}" sh -c 'mount --bind "$1" /internal/migration && exec "$2"' sh "$bench_work/migrations" \
    "$(realpath "$quarn_bin")" 2>"$quarn_log" &
  quarn_pid=$!
  local i
  for i in $(seq 1 300); do
    if grep -q "Starting server on" "$quarn_log" && (exec 3<>"/dev/tcp/127.0.0.1/$quarn_port") 2>/dev/null; then
      return 0
    fi
    kill -0 "$quarn_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: the service did not start" >&2
  cat "$quarn_log" >&2
  exit 1
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
open_fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# Sends SIGTERM and waits up to $1 seconds for the exit; sets quarn_status and stop_seconds.
stop_quarn() {
  local limit=$1 start
  start=$EPOCHREALTIME
  kill -TERM "$quarn_pid"
  local waited=0
  while kill -0 "$quarn_pid" 2>/dev/null && [ "$waited" -lt $((limit * 20)) ]; do
    sleep 0.05
    waited=$((waited + 1))
  done
  if kill -0 "$quarn_pid" 2>/dev/null; then
    echo "bench: the service did not exit within ${limit}s of SIGTERM" >&2
    kill -KILL "$quarn_pid"
  fi
  set +e
  wait "$quarn_pid"
  quarn_status=$?
  set -e
  stop_seconds=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.2f", e - s }')
  quarn_pid=""
}

# Checks that the log holds exactly the start and stop lines, each behind its date and time; with "allow-late"
# the shutdown may also report connections that outlasted its deadline. Prints what differs and returns 1.
check_log() {
  local expected=$bench_work/expected.log actual=$bench_work/actual.log
  printf '%s\n' "Database connection opened successfully" "No migration files found" "Handler routes registered" \
    "Starting server on 127.0.0.1:$quarn_port" "Shutting down gracefully..." "Server stopped" >"$expected"
  if grep -qvE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$quarn_log"; then
    echo "bench: log lines without their date and time:" >&2
    grep -vE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$quarn_log" >&2
    return 1
  fi
  sed -E 's/^[0-9/]+ [0-9:]+ //' "$quarn_log" >"$actual"
  if [ "${1:-}" = allow-late ]; then
    sed -i '/^HTTP server shutdown failed: /d' "$actual"
  fi
  if ! diff -u "$expected" "$actual" >&2; then
    echo "bench: the service logged more or other lines than its start and stop" >&2
    return 1
  fi
}
