#!/usr/bin/env bash
# Soak: mixed traffic for many minutes (GET and HEAD on both routes, 404s, requests with sized and chunked
# bodies, and "Connection: close" requests after which the client opens a new connection, beside connections
# that stay open), in rounds, every answer checked byte for byte. Prints the service's resident memory and
# open descriptors at the start, after each round and at the end, so that growth shows; fails on any error.
# Usage: bench/soak.sh [minutes] [connections]      (default 10 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/load-common.sh
source bench/load-common.sh
bench_with_postgres "$@"

minutes=${1:-10}
connections=${2:-1000}
threads=${QUARN_BENCH_CLIENT_THREADS:-4}
round_seconds=${QUARN_SOAK_ROUND_SECONDS:-30}

bench_build_all
bench_raise_fd_limit $((connections + 1024))
start_quarn
rss_start=$(rss_kib "$quarn_pid")
echo "soak: ${minutes} min of mixed traffic on $connections connections; service RSS at start ${rss_start} KiB," \
  "$(open_fds "$quarn_pid") descriptors"
end=$((SECONDS + minutes * 60))
round=0
total=0
failed=0
first_round_rss=""
while [ "$SECONDS" -lt "$end" ]; do
  round=$((round + 1))
  left=$((end - SECONDS))
  seconds=$((left < round_seconds ? left : round_seconds))
  [ "$seconds" -gt 0 ] || break
  # A round sends for its time, lets the answers in flight arrive, and ends; a minute more is its hard limit.
  set +e
  "$client_bin" --port "$quarn_port" --connections "$connections" --requests 1000000000 --duration "$seconds" \
    --seconds $((seconds + 60)) --threads "$threads" --mix >"$bench_work/round.out"
  set -e
  answered=$(sed -n 's/^answers \([0-9]*\) .*/\1/p' "$bench_work/round.out")
  errors=$(sed -n 's/^errors \([0-9]*\)$/\1/p' "$bench_work/round.out")
  total=$((total + answered))
  rss=$(rss_kib "$quarn_pid")
  [ -n "$first_round_rss" ] || first_round_rss=$rss
  echo "soak: round $round: $answered answers, $errors errors; RSS ${rss} KiB, $(open_fds "$quarn_pid") descriptors"
  if [ "$errors" != 0 ]; then
    grep '^  error' "$bench_work/round.out" >&2
    failed=1
  fi
done
rss_end=$(rss_kib "$quarn_pid")
hwm=$(hwm_kib "$quarn_pid")
stop_quarn 30
echo "soak: $total answers in $round rounds; service RSS ${rss_start} KiB at start, ${first_round_rss} KiB after" \
  "the first round, ${rss_end} KiB at the end (peak ${hwm} KiB); stopped with status $quarn_status"
[ "$quarn_status" = 0 ] || { echo "soak: FAILED: exit status $quarn_status" >&2; failed=1; }
check_log || failed=1
[ "$failed" = 0 ] && echo "soak: passed"
exit $failed
