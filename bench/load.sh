#!/usr/bin/env bash
# Load: many concurrent keep-alive connections, each sending GET /health one request after another, every
# answer checked byte for byte by bench/load/loadclient.cpp. Prints the connections, requests, errors and
# the service's memory and descriptors before and after; fails on any error, any answer not exactly as
# expected, any connection the service closed, or any log line but the start and stop lines.
# Usage: bench/load.sh [connections] [requests] [seconds]      (default 10000 1000000 300)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/load-common.sh
source bench/load-common.sh
bench_with_postgres "$@"

connections=${1:-10000}
requests=${2:-1000000}
seconds=${3:-300}
threads=${QUARN_BENCH_CLIENT_THREADS:-4}

bench_build_all
bench_raise_fd_limit $((connections + 1024))
start_quarn
rss_start=$(rss_kib "$quarn_pid")
echo "load: $connections connections, $requests requests, $threads client threads, at most ${seconds}s"
# The service's own count of open descriptors, sampled while the load runs, shows the connections it held.
(
  peak=0
  while kill -0 "$quarn_pid" 2>/dev/null && [ ! -e "$bench_work/load-done" ]; do
    n=$(open_fds "$quarn_pid")
    [ "$n" -gt "$peak" ] && peak=$n && echo "$peak" >"$bench_work/peak-fds"
    sleep 0.2
  done
) &
sampler=$!
set +e
"$client_bin" --port "$quarn_port" --connections "$connections" --requests "$requests" --seconds "$seconds" \
  --threads "$threads" | sed 's/^/load: /'
client_status=${PIPESTATUS[0]}
set -e
touch "$bench_work/load-done"
wait "$sampler" || true
rss_end=$(rss_kib "$quarn_pid")
hwm=$(hwm_kib "$quarn_pid")
fds_end=$(open_fds "$quarn_pid")
stop_quarn 30
echo "load: service RSS ${rss_start} KiB at start, ${rss_end} KiB at the end (peak ${hwm} KiB); at most" \
  "$(cat "$bench_work/peak-fds" 2>/dev/null || echo 0) descriptors open during the run, $fds_end after it"
echo "load: service stopped in ${stop_seconds}s with status $quarn_status"
failed=0
[ "$client_status" = 0 ] || { echo "load: FAILED: the client found errors" >&2; failed=1; }
[ "$quarn_status" = 0 ] || { echo "load: FAILED: exit status $quarn_status" >&2; failed=1; }
check_log || failed=1
[ "$failed" = 0 ] && echo "load: passed"
exit $failed
