#!/usr/bin/env bash
# The collector's ingest path end to end beside the database's own rates, on a local stack:
# starts the test servers and the collector (COLLECTOR_THREADS as set, else its default), and for
# each agent count runs ingest-bench (N agents posting full-scan batches until M rows are stored
# and published), then db-bench at the same concurrency on the same server (UpsertFileInfo without
# REST and Kafka, a multi-row INSERT, LOAD DATA LOCAL INFILE). Prints the figures, their ratios
# and the goals beside them; stops everything it started.
#
# usage: tools/ingest-bench/run.sh [BUILD_DIR]     (default: build)
# Settings (environment): QEL_BENCH_ROWS (rows per run, default 200000), QEL_BENCH_AGENTS (agent
# counts, default "1 4"), QEL_BENCH_ROUNDS (db-bench rounds, default 3), QEL_BENCH_KEEP=1 (keep the
# run directory with the collector's and the servers' logs).
if [[ "${1:-}" == -h || "${1:-}" == --help ]]; then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  exit 0
fi
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(realpath -m "${1:-$root/build}")
rows=${QEL_BENCH_ROWS:-200000}
agent_counts=${QEL_BENCH_AGENTS:-"1 4"}
rounds=${QEL_BENCH_ROUNDS:-3}
batch_rows=1000

for bin in src/qel-collector tools/ingest-bench/ingest-bench tools/db-bench/db-bench \
  tools/kafka-broker/kafka-broker; do
  [[ -x $build/$bin ]] || {
    echo "build $(basename "$bin") first: ninja -C $build qel-collector ingest-bench" \
      "db-bench kafka-broker (benchmarks on: -DQEL_BUILD_BENCHMARKS=ON)" >&2
    exit 1
  }
done
# The collector's REST port is fixed.
if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
  echo "port 8080 is in use: the collector needs it" >&2
  exit 1
fi

work=$(mktemp -d /tmp/ingest-bench.XXXXXX)
servers=$work/servers
collector_pid=
cleanup() {
  if [[ -n $collector_pid ]]; then
    kill -TERM "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
  fi
  "$root/scripts/test-servers.sh" stop "$servers" >/dev/null 2>&1 || true
  if [[ ${QEL_BENCH_KEEP:-} == 1 ]]; then
    echo "run directory kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

QEL_BUILD_DIR=$build "$root/scripts/test-servers.sh" start "$servers"
# shellcheck disable=SC1091
source "$servers/servers.env"
# A 1 GiB buffer pool holds every table of a run. test-servers.sh starts MariaDB with 512 MiB;
# the pool is resized online rather than changing the script's defaults.
mariadb --no-defaults -h "${QEL_TEST_DB_URI%:*}" -P "${QEL_TEST_DB_URI#*:}" -u "$QEL_TEST_DB_USER" \
  -p"$QEL_TEST_DB_PASS" -e 'SET GLOBAL innodb_buffer_pool_size = 1073741824'
pool=$(mariadb --no-defaults -N -h "${QEL_TEST_DB_URI%:*}" -P "${QEL_TEST_DB_URI#*:}" \
  -u "$QEL_TEST_DB_USER" -p"$QEL_TEST_DB_PASS" -e 'SELECT @@innodb_buffer_pool_size')
echo "ingest-bench: MariaDB buffer pool $((pool >> 20)) MiB" >&2

# The collector's files: a copy of the test certificates with a fresh RSA pair, the QEL key
# wrapped for it in the working directory, and the raw key to sign the agents' tokens with.
etc=$work/etc
mkdir -p "$etc" "$work/collector"
cp -r "$QEL_TEST_ETC_DIR/certs" "$etc/certs"
"$root/scripts/make-keys.sh" "$etc" "$work/collector" "$work/qel.key"

debug_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(
  cd "$work/collector"
  exec env ZK_URI="$QEL_TEST_ZK_URI" ZK_DIGEST_USER="$QEL_TEST_ZK_DIGEST_USER" \
    ZK_DIGEST_PASSWORD="$QEL_TEST_ZK_DIGEST_PASSWORD" QEL_ETC_DIR="$etc" \
    DB_URI="$QEL_TEST_DB_URI" DB_USER="$QEL_TEST_DB_USER" DB_PASS="$QEL_TEST_DB_PASS" \
    KAFKA_URI="$QEL_TEST_KAFKA_BROKERS" KAFKA_SECURE_MODE=no QEL_DEBUG_PORT="$debug_port" \
    "$build/src/qel-collector" >"$work/collector.log" 2>&1
) &
collector_pid=$!
wait_serving() {
  local i status
  for ((i = 0; ; i++)); do
    status=$(curl -s -o /dev/null -w '%{http_code}' -X POST \
      http://127.0.0.1:8080/api/v2/collector/isalive || true)
    [[ $status == 200 ]] && return 0
    if ! kill -0 "$collector_pid" 2>/dev/null || ((i > 600)); then
      echo "the collector did not start; its log:" >&2
      tail -n 30 "$work/collector.log" >&2
      exit 1
    fi
    sleep 0.1
  done
}
wait_serving
echo "ingest-bench: collector pid $collector_pid serving (profiling on :$debug_port)" >&2

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
results=()
for n in $agent_counts; do
  echo
  "$build/tools/ingest-bench/ingest-bench" --key "$work/qel.key" --pid "$collector_pid" \
    --agents "$n" --rows "$rows" --batch-rows "$batch_rows" | tee "$work/out" >&2
  out=$(cat "$work/out")
  e2e=$(grep '^ingest-bench summary:' <<<"$out")
  sent=$(field rows "$e2e")
  batches=$((sent / batch_rows / n))
  echo
  "$build/tools/db-bench/db-bench" --threads "$n" --batches "$batches" --rows "$batch_rows" \
    --rounds "$rounds" --inc-batches 0 | tee "$work/out" >&2
  out=$(cat "$work/out")
  db=$(grep '^db-bench summary:' <<<"$out")
  r="$n $(field end_to_end "$e2e") $(field cpu_per_100k "$e2e") $(field cpu_cores "$e2e")"
  results+=("$r $(field upsert "$db") $(field load_data "$db")")
done
if ! kill -0 "$collector_pid" 2>/dev/null; then
  echo "the collector ended during the run; its log:" >&2
  tail -n 30 "$work/collector.log" >&2
  exit 1
fi
# The pool stores up to COLLECTOR_THREADS batches at once whatever the number of agents: the
# upsert alone at that concurrency too.
workers=${COLLECTOR_THREADS:-5}
echo
"$build/tools/db-bench/db-bench" --threads "$workers" --batches $((rows / batch_rows / workers)) \
  --rows "$batch_rows" --rounds "$rounds" --inc-batches 0 | tee "$work/out" >&2
pool_db=$(grep '^db-bench summary:' "$work/out")
errors=$(grep -c '^level="error"' "$work/collector.log" || true)

echo
echo "ingest-bench: the collector binary, $rows rows per run, batches of $batch_rows," \
  "COLLECTOR_THREADS=${COLLECTOR_THREADS:-default}"
echo "  (collector error lines during the runs: $errors)"
printf '%-7s %12s %12s %9s %12s %9s %12s %9s\n' agents "end-to-end" "upsert" "e2e/ups" \
  "LOAD DATA" "ups/LOAD" "CPU s/100k" "cores"
printf '%-7s %12s %12s %9s %12s %9s %12s %9s\n' "" "rows/s" "rows/s" "goal>=90%" "rows/s" \
  "goal>=95%" "" "goal<=.25"
for r in "${results[@]}"; do
  read -r n e2e cpu100k cores upsert load <<<"$r"
  awk -v n="$n" -v e="$e2e" -v c="$cpu100k" -v k="$cores" -v u="$upsert" -v l="$load" 'BEGIN {
    printf "%-7s %12.0f %12.0f %8.1f%% %12.0f %8.1f%% %12.3f %9.2f\n", n, e, u, 100*e/u, l, 100*u/l, c, k
  }'
done
awk -v w="$workers" -v u="$(field upsert "$pool_db")" -v l="$(field load_data "$pool_db")" 'BEGIN {
  printf "upsert alone at the pool size (%d threads): %.0f rows/s, LOAD DATA %.0f rows/s (%.1f%%)\n", w, u, l, 100*u/l
}'
