#!/usr/bin/env bash
# Benchmark of the tenants example against the same API in Go and against PostgreSQL's own client, in one
# run: keep-alive GET /api/v1/tenants/{id} with a random seeded id at 64 connections on the example, the
# example's route that answers a constant (what routing and JSON cost without the database), /health on the
# example, the same GET on the Go peer (bench/tenants-go: net/http, database/sql and lib/pq with the
# example's pool limits), and pgbench sending the same query with the extended protocol and 20 clients (the
# most a pool of 20 can get from the database without named prepared statements), and with prepared
# statements for scale. The example and the Go peer run on the same cores, PostgreSQL on cores of its own,
# wrk and pgbench on the rest. Each case is the median of the rounds (requests or queries per second, p50
# and p99 latency); the table puts each beside the Go peer and pgbench. Figures, not a pass or fail.
# Loopback only; root, for the private mount namespace in which the example finds its migrations.
#
# Usage: bench/tenants.sh
#   QUARN_BENCH_DURATION        wrk and pgbench run per case (default 10s; s, m or h)
#   QUARN_BENCH_ROUNDS          runs of every case, all cases in turn (default 3)
#   QUARN_BENCH_SERVER_CPUS     cores for the example and for the Go peer (default "0,1")
#   QUARN_BENCH_PG_CPUS         cores for PostgreSQL (default "2-7")
#   QUARN_BENCH_CLIENT_CPUS     cores for wrk (one thread on each) and pgbench (default every core this script
#                               may run on that is in neither set)
#   QUARN_BENCH_CONNECTIONS     wrk's connections (default 64)
#   QUARN_BENCH_TENANTS         rows seeded before the runs (default 10000)
#   QUARN_BENCH_CONST_PATH      the example's route that answers a constant (default /api/v1/tenants/const);
#                               "{id}" in it is replaced by a random seeded id on every request
#   QUARN_BENCH_EXAMPLE_ENV     NAME=VALUE assignments, separated by spaces, added to the example's
#                               environment (default none)
#   QUARN_BENCH_BUILD_DIR       release build directory (default build/release)
#   QUARN_BENCH_EXAMPLE_BINARY  the example's binary, to measure another build (default the benchmark build of
#                               the example, quarn_example_tenants_bench, built here)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

server_cpus=${QUARN_BENCH_SERVER_CPUS:-0,1}
pg_cpus=${QUARN_BENCH_PG_CPUS:-2-7}

# A throwaway PostgreSQL, started on its own cores.
if [ -z "${QUARN_TEST_DATABASE_URL:-}" ]; then QUARN_TEST_PG_CPUS=$pg_cpus exec scripts/with-postgres "$0" "$@"; fi

duration=${QUARN_BENCH_DURATION:-10s}
rounds=${QUARN_BENCH_ROUNDS:-3}
connections=${QUARN_BENCH_CONNECTIONS:-64}
tenant_count=${QUARN_BENCH_TENANTS:-10000}
const_path=${QUARN_BENCH_CONST_PATH:-/api/v1/tenants/const}
read -ra example_env <<<"${QUARN_BENCH_EXAMPLE_ENV:-}"
build=${QUARN_BENCH_BUILD_DIR:-build/release}
pg_clients=20

# shellcheck source=bench/wrk-common.sh
. bench/wrk-common.sh

client_cpus=${QUARN_BENCH_CLIENT_CPUS:-$(other_cpus "$server_cpus,$pg_cpus")}
[ -n "$client_cpus" ] || { say "no core is left for wrk beside cpus $server_cpus and $pg_cpus"; exit 1; }
threads=$(taskset -c "$client_cpus" nproc)
pg_threads=$((threads < pg_clients ? threads : pg_clients))

# pgbench takes whole seconds where wrk also takes a unit.
seconds() {  # duration
  case $1 in
    *h) echo $((${1%h} * 3600)) ;;
    *m) echo $((${1%m} * 60)) ;;
    *s) echo "${1%s}" ;;
    *) echo "$1" ;;
  esac
}
pg_seconds=$(seconds "$duration")

scripts/install-deps golang-go golang-github-lib-pq-dev wrk

work=$(mktemp -d /tmp/quarn-bench.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The example is measured only where this tree has it; the peers are measured either way. Its benchmark build
# (quarn_example_tenants_bench) is the example with the constant route added, which the program itself lacks.
cmake --preset release -B "$build" >/dev/null
example_binary=""
if cmake --build "$build" --target help | grep -q '^quarn_example_tenants_bench:'; then
  cmake --build "$build" --target quarn_example_tenants_bench >/dev/null
  example_binary=$repo/$build/bench/tenants/quarn_example_tenants_bench
elif [ -z "${QUARN_BENCH_EXAMPLE_BINARY:-}" ]; then
  say "this tree has no target quarn_example_tenants_bench: the example's cases are skipped"
fi
[ -n "${QUARN_BENCH_EXAMPLE_BINARY:-}" ] && example_binary=$(realpath "$QUARN_BENCH_EXAMPLE_BINARY")

# The peer builds offline from Debian's packages, without modules.
GO111MODULE=off GOPATH=/usr/share/gocode go build -o "$work/tenants-go" ./bench/tenants-go

# A database of the example's own, as it must have in production: its migrations are recorded in a
# schema_migrations keyed by version alone.
"$QUARN_TEST_PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$QUARN_TEST_DATABASE_URL" -c "CREATE DATABASE tenants"
tenants_url=${QUARN_TEST_DATABASE_URL/\/postgres\?/\/tenants?}
migrations=$repo/examples/tenants/migrations

# The example applies its migrations at its start; without it, their Up sections are applied as it would.
if [ -n "$example_binary" ]; then
  example_port=$(free_port)
  start_service "$example_binary" "$example_port" "$work/example.log" "$migrations" "$tenants_url" "${example_env[@]}"
else
  for f in "$migrations"/*.sql; do
    awk 'index($0, "-- +goose Up") { up = 1; next } index($0, "-- +goose Down") { up = 0; next } up' "$f" |
      "$QUARN_TEST_PGBIN/psql" -X -q -1 -v ON_ERROR_STOP=1 "$tenants_url"
  done
fi

"$QUARN_TEST_PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$tenants_url" <<SQL
INSERT INTO tenants (name) SELECT 'tenant ' || g FROM generate_series(1, $tenant_count) g;
VACUUM ANALYZE tenants;
SQL
read -r low high < <("$QUARN_TEST_PGBIN/psql" -X -qAt -F ' ' "$tenants_url" -c "SELECT min(id), max(id) FROM tenants")

go_port=$(free_port)
QUARN_SERVER_HOST=127.0.0.1 QUARN_SERVER_PORT=$go_port QUARN_DATABASE_URL=$tenants_url \
  taskset -c "$server_cpus" "$work/tenants-go" 2>"$work/go.log" &
pids+=("$!")
wait_for "http://127.0.0.1:$go_port/api/v1/tenants/$low"

# One wrk script per path; every case builds its requests the same way, so that the client's own cost is
# the same in all of them.
wrk_script() {  # path-template
  local file
  file=$work/wrk.$(printf '%s' "$1" | md5sum | cut -c1-12).lua
  cat >"$file" <<LUA
local template = [==[$1]==]
local low, high = $low, $high
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end
function init(args)
  math.randomseed(os.time() * 1000 + seed)
end
function request()
  return wrk.format("GET", (template:gsub("{id}", tostring(math.random(low, high)))))
end
LUA
  echo "$file"
}

cat >"$work/get.sql" <<SQL
\\set id random($low, $high)
SELECT id, name FROM tenants WHERE id = :id;
SQL

# Prints "queries/s p50_us p99_us" for one pgbench run; the latencies come from a sample of its per-query log.
run_pgbench() {  # protocol
  local out prefix=$work/pgbench.$1
  rm -f "$prefix".*
  out=$(taskset -c "$client_cpus" "$QUARN_TEST_PGBIN/pgbench" -n -M "$1" -c "$pg_clients" -j "$pg_threads" -T "$pg_seconds" \
    -f "$work/get.sql" --log --log-prefix="$prefix" --sampling-rate=0.1 "$tenants_url")
  if ! grep -q 'number of failed transactions: 0 ' <<<"$out"; then say "pgbench reported failures:"; echo "$out" >&2; fi
  local tps
  tps=$(awk '/^tps = / { printf "%.0f", $3 }' <<<"$out")
  awk '{ print $3 }' "$prefix".* | sort -n |
    awk -v tps="$tps" '{ v[NR] = $1 } END { printf "%s %.0f %.0f\n", tps, v[int((NR + 1) / 2)], v[int(NR * 0.99 + 0.5)] }'
}

cases=()
[ -n "$example_binary" ] && cases+=("example|$example_port|/api/v1/tenants/{id}" "example|$example_port|$const_path"
  "example|$example_port|/health")
cases+=("go|$go_port|/api/v1/tenants/{id}" "pgbench|extended" "pgbench|prepared")

run_case() {  # case
  local kind port path
  IFS='|' read -r kind port path <<<"$1"
  if [ "$kind" = pgbench ]; then
    run_pgbench "$port"
  else
    run_wrk "$port" "$path" "$connections" keep-alive -s "$(wrk_script "$path")"
  fi
}

say "${example_binary:+example and }Go peer on cpus $server_cpus, PostgreSQL on cpus $pg_cpus, wrk on cpus $client_cpus" \
  "with $threads threads, pgbench with $pg_clients clients on $pg_threads threads, $tenant_count tenants," \
  "$duration per case"
# Warm-up, so that every server starts with its buffers grown, its code paged in and its pool filled.
for c in "${cases[@]}"; do
  [[ $c == pgbench* ]] || duration=2s run_case "$c" >/dev/null
done

declare -A got  # "case|" -> one "rate p50 p99" line per round
for round in $(seq 1 "$rounds"); do
  for c in "${cases[@]}"; do
    figures=$(run_case "$c")
    say "round $round: $c: $figures"
    got[$c|]+="$figures"$'\n'
  done
done

label() {  # case
  local kind port path
  IFS='|' read -r kind port path <<<"$1"
  if [ "$kind" = pgbench ]; then
    echo "pgbench -M $port -c $pg_clients"
  else
    echo "$kind GET $path"
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

go_case="go|$go_port|/api/v1/tenants/{id}"
go_rps=$(median "$go_case" "" 1) go_p99=$(median "$go_case" "" 3)
pg_rps=$(median "pgbench|extended" "" 1)
printf '\n%s connections (pgbench: %s clients), median of %s rounds of %s\n' "$connections" "$pg_clients" "$rounds" "$duration"
printf '%-42s | %10s %8s %8s | %8s %10s | %12s\n' case rate_per_s p50_us p99_us vs_go p99_vs_go vs_pgbench_ext
for c in "${cases[@]}"; do
  rps=$(median "$c" "" 1) p50=$(median "$c" "" 2) p99=$(median "$c" "" 3)
  printf '%-42s | %10s %8s %8s | %8s %10s | %12s\n' "$(label "$c")" "$rps" "$p50" "$p99" \
    "$(ratio "$rps" "$go_rps")" "$(ratio "$p99" "$go_p99")" "$(ratio "$rps" "$pg_rps")"
done
if [ -n "$example_binary" ]; then
  c="example|$example_port|/api/v1/tenants/{id}"
  printf "\nexample GET /api/v1/tenants/{id}: %s times the Go peer's rate (target at least 2.50), its p99 %s times\n" \
    "$(ratio "$(median "$c" "" 1)" "$go_rps")" "$(ratio "$(median "$c" "" 3)" "$go_p99")"
  printf "the Go peer's (target at most 1.00), %s of pgbench's extended rate (target at least 0.70)\n" \
    "$(ratio "$(median "$c" "" 1)" "$pg_rps")"
else
  printf '(the example was not measured: this tree has no target quarn_example_tenants_bench)\n'
fi
