#!/usr/bin/env bash
# Times Migrate over 1,000 pending small migrations (a table and an index each) against psql applying the same
# statements over one connection (per file: the count query, then the Up text and the record row in a
# transaction of its own), and a second run over the same files, all skipped, against psql's 1,000 count
# queries. Each figure is the wall time of a whole process (start, connect, work), the median of several
# rounds, each round on fresh databases of a throwaway server. It prints figures and checks no threshold.
# Usage: bench/migrate.sh [rounds]        (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${QUARN_MIGRATE_BENCH_SERVER:-}" ]; then
  cmake --preset release -B build/bench-migrate >/dev/null
  cmake --build build/bench-migrate --target quarn_migrate_bench >/dev/null
  QUARN_MIGRATE_BENCH_SERVER=1 exec scripts/with-postgres "$0" "$@"
fi

rounds=${1:-5}
count=1000
driver=build/bench-migrate/bench/migrate/quarn_migrate_bench
psql=("$QUARN_TEST_PGBIN/psql" -X -q -v ON_ERROR_STOP=1)
admin=$QUARN_TEST_DATABASE_URL
urlFor() { echo "${admin%%/postgres\?*}/$1?sslmode=disable"; }

work=$(mktemp -d /tmp/quarn-migrate-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/migrations"
create='CREATE TABLE IF NOT EXISTS schema_migrations (version VARCHAR(255) PRIMARY KEY, description VARCHAR(255), applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);'
echo "$create" >"$work/apply.sql"
echo "$create" >"$work/check.sql"
for v in $(seq -w 1 "$count"); do
  up="CREATE TABLE t$v (id bigint PRIMARY KEY, name text);
CREATE INDEX t${v}_name ON t$v (name);"
  printf -- '-- +goose Up\n%s\n\n-- +goose Down\nDROP TABLE t%s;\n' "$up" "$v" >"$work/migrations/${v}_small.sql"
  cat >>"$work/apply.sql" <<SQL
SELECT COUNT(*) FROM schema_migrations WHERE version = '$v';
BEGIN;
$up
INSERT INTO schema_migrations (version, description) VALUES ('$v', 'small');
COMMIT;
SQL
  echo "SELECT COUNT(*) FROM schema_migrations WHERE version = '$v';" >>"$work/check.sql"
done

# Prints the seconds that the command took.
timed() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "migrate.sh: failed: $*" >&2; "$@" >&2; exit 1; }
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", e - s }'
}
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

: >"$work/quarn-pending"; : >"$work/psql-pending"; : >"$work/quarn-skipped"; : >"$work/psql-skipped"
for round in $(seq 1 "$rounds"); do
  for db in bench_quarn bench_psql; do
    PGOPTIONS="-c client_min_messages=warning" "${psql[@]}" -d "$admin" -c "DROP DATABASE IF EXISTS $db" \
      -c "CREATE DATABASE $db"
  done
  # Alternate which side goes first, so that neither always finds the server warmer.
  if [ $((round % 2)) = 1 ]; then order="quarn psql"; else order="psql quarn"; fi
  for side in $order; do
    case $side in
      quarn) timed "$driver" "$(urlFor bench_quarn)" "$work/migrations" >>"$work/quarn-pending" ;;
      psql) timed "${psql[@]}" -d "$(urlFor bench_psql)" -f "$work/apply.sql" >>"$work/psql-pending" ;;
    esac
  done
  for side in $order; do
    case $side in
      quarn) timed "$driver" "$(urlFor bench_quarn)" "$work/migrations" >>"$work/quarn-skipped" ;;
      psql) timed "${psql[@]}" -d "$(urlFor bench_psql)" -f "$work/check.sql" >>"$work/psql-skipped" ;;
    esac
  done
  applied=$("${psql[@]}" -At -d "$(urlFor bench_quarn)" -c "SELECT count(*) FROM schema_migrations")
  [ "$applied" = "$count" ] || { echo "migrate.sh: Migrate recorded $applied of $count" >&2; exit 1; }
done

report() {
  local q p
  q=$(median <"$work/quarn-$1")
  p=$(median <"$work/psql-$1")
  awk -v name="$2" -v q="$q" -v p="$p" 'BEGIN { printf "%-34s Migrate %7.3f s   psql %7.3f s   ratio %.2f\n", name, q, p, q / p }'
}
echo "median of $rounds rounds, $count migrations"
report pending "first run (all pending)"
report skipped "second run (all skipped)"
