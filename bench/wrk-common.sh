# shellcheck shell=bash disable=SC2154 # the sourcing script sets what the helpers read
# Sourced by bench/http.sh and bench/tenants.sh: the cores left for the client, free loopback ports, waiting
# for a server, one wrk run reduced to its figures, and the median of the figures of several rounds.
# run_wrk reads $client_cpus, $threads and $duration; median reads the associative array got; start_service
# reads $repo and $server_cpus and appends to the array pids.

say() { echo "bench: $*" >&2; }

# wrk gets every core the servers do not have: with as many as the servers, or eight, wrk's own cores are
# saturated in the new-connection cases before either server's are, and the figures would be wrk's.
other_cpus() {  # cpu-list
  python3 - "$1" <<'PY'
import os, sys
used = set()
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    used.update(range(int(lo), int(hi or lo) + 1))
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in used))
PY
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() {  # url
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  say "nothing answers at $1"
  exit 1
}

# Prints "requests/s p50_us p99_us" for one wrk run; with "close", each request on a new connection. Any
# further arguments go to wrk (a Lua script, for instance).
run_wrk() {  # port path connections [close|keep-alive [wrk-arg...]]
  local out header=()
  [ "${4:-}" = close ] && header=(-H 'Connection: close')
  out=$(taskset -c "$client_cpus" wrk -t"$threads" -c"$3" -d"$duration" --latency "${header[@]}" "${@:5}" \
    "http://127.0.0.1:$1$2")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then say "wrk reported errors on port $1 $2:"; echo "$out" >&2; fi
  awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    END { printf "%.0f %.0f %.0f\n", rps, p50, p99 }' <<<"$out"
}

# The median of each figure over the rounds; got["server|case"] holds one "rps p50 p99" line per round.
median() {  # server case column
  awk -v col="$3" 'NF { print $col }' <<<"${got[$1|$2]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Starts a program that is started as the service is (its migrations read from /internal/migration) on
# $server_cpus and waits until it answers /health. It runs in a mount namespace of its own where that
# directory is the given one (the repository's by default), so the machine's own copy is neither needed
# nor touched. Further arguments are NAME=VALUE assignments added to its environment.
start_service() {  # binary port log [migration-dir [database-url [NAME=VALUE...]]]
  local migrations=${4:-$repo/internal/migration} url=${5:-$QUARN_TEST_DATABASE_URL}
  [ -d /internal/migration ] || mkdir -p /internal/migration
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  env QUARN_SERVER_HOST=127.0.0.1 QUARN_SERVER_PORT="$2" QUARN_DATABASE_URL="$url" "${@:6}" \
    unshare -m sh -c 'mount --bind "$1" /internal/migration && exec taskset -c "$2" "$3"' \
    sh "$migrations" "$server_cpus" "$1" 2>"$3" &
  pids+=("$!")
  wait_for "http://127.0.0.1:$2/health"
}
