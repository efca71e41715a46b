#!/usr/bin/env bash
# Stop under load: SIGTERM while thousands of requests are in flight on many keep-alive connections. Every
# answer that the client received must be complete and exact (an answer cut off in the middle is an error;
# a request that the stop closed before answering is counted), the service must exit with status 0 within
# its shutdown limit, and it must log nothing but its start and stop lines (and the line that reports
# connections outlasting the shutdown limit, should any). Prints the figures.
# Usage: bench/stop.sh [connections] [seconds-of-load-before-the-signal] [rounds]      (default 4000 2 3)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/load-common.sh
source bench/load-common.sh
bench_with_postgres "$@"

connections=${1:-4000}
before=${2:-2}
rounds=${3:-3}
threads=${QUARN_BENCH_CLIENT_THREADS:-4}
# The service's shutdown limit is 8 seconds; the process must be gone well before a container runtime's 10.
exit_limit=10

bench_build_all
bench_raise_fd_limit $((connections + 1024))
failed=0
for round in $(seq 1 "$rounds"); do
  start_quarn
  # Far more requests than can be answered before the signal, so that the load is still running when it lands.
  "$client_bin" --port "$quarn_port" --connections "$connections" --requests 100000000 --seconds 60 \
    --threads "$threads" --until-closed >"$bench_work/client.out" &
  client=$!
  sleep "$before"
  stop_quarn "$exit_limit"
  set +e
  wait "$client"
  client_status=$?
  set -e
  sed "s/^/stop: round $round: /" "$bench_work/client.out"
  echo "stop: round $round: exit status $quarn_status ${stop_seconds}s after SIGTERM"
  [ "$client_status" = 0 ] || { echo "stop: round $round: FAILED: the client found errors" >&2; failed=1; }
  [ "$quarn_status" = 0 ] || { echo "stop: round $round: FAILED: exit status $quarn_status" >&2; failed=1; }
  awk -v s="$stop_seconds" -v l="$exit_limit" 'BEGIN { exit !(s <= l) }' ||
    { echo "stop: round $round: FAILED: the exit took longer than ${exit_limit}s" >&2; failed=1; }
  check_log allow-late || failed=1
  grep -q "HTTP server shutdown failed" "$quarn_log" && echo "stop: round $round: $(grep -o 'HTTP server shutdown failed.*' "$quarn_log")"
done
[ "$failed" = 0 ] && echo "stop: passed"
exit $failed
