#!/usr/bin/env bash
# Sets up and runs the collector on a local, self-contained stack, with a scanner agent whose
# scans flow end to end:
#
#   scripts/run-local.sh [--in MINUTES] [--dir DIR]     run until Ctrl-C
#   scripts/run-local.sh --once [--dir DIR]             one scan end to end, checked, then stop
#
# 1. installs the Debian packages (scripts/install-deps.sh),
# 2. builds the collector, the Kafka broker, agent-sim, qel-token and qelctl (build/),
# 3. starts MariaDB, ZooKeeper (TLS with client certificates) and the Kafka broker on
#    loopback (scripts/test-servers.sh, state in .run/servers; the broker keeps up to
#    QEL_KAFKA_RETENTION_MB, default 1024, MiB of events, so a session's events stay readable),
# 4. makes the key material (RSA pair, the QEL key wrapped in .creds/.encQELKey of the
#    working directory .run/work, the raw QEL key in .run/qel.key, mode 600, for tokens) and
#    the agent's server certificate from the local CA (SAN IP:127.0.0.1, DNS:localhost),
# 5. seeds ZooKeeper: the default scanner settings "scnrdefaultinfo" (a daily schedule
#    MINUTES ahead, "is_incremental" "no") and the media volume nodes,
# 6. starts the collector (REST on :8080 or QEL_REST_PORT, profiling on :6060 or a free port),
#    waits until it serves, starts agent-sim (scans DIR, default /usr/share/doc) and says when
#    all is ready, with commands to paste: qelctl (its settings in .run/collector.env, mode 600), the
#    database through a client defaults file (.run/mysql.cnf, mode 600), the events, curl.
#
# .run/ is made anew at every start: the servers' data (database rows, the ZooKeeper tree, the
# events), the keys, the certificates and the logs of the session before are all replaced.
# Only that session's logs are kept, in .run/logs.previous; copy anything else out first.
#
# Ctrl-C stops everything started so far (agent-sim, collector, servers).
#
# --once: scans a small generated folder (or DIR) at once through the manual start route
# (executeadmin token from qel-token), waits for the run to be "completed", checks the rows of
# the volume's file table and the events on InsightsEvents, prints the time from start
# (dependencies installed) to the first rows stored and its result, stops everything, and
# exits 0 on success.
#
# Options: --in MINUTES (default 2), --dir DIR, --once, --help.
# Settings (environment): QEL_LOCAL_DIR (default <repo>/.run), QEL_BUILD_DIR (default
# <repo>/build), QEL_SKIP_DEPS=1, QEL_JOBS (default 2), QEL_KAFKA_RETENTION_MB (default
# 1024); the collector's variables pass through.
if [[ " $* " == *" -h "* || " $* " == *" --help "* ]]; then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  exit 0
fi
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
once=0 in_minutes=2 scan_dir=""
while (($#)); do
  case "$1" in
    --once) once=1 ;;
    --in)
      [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "run-local: --in needs a number of minutes" >&2; exit 2; }
      in_minutes="$2"
      shift
      ;;
    --dir)
      [[ -d "${2:-}" ]] || { echo "run-local: --dir needs a directory" >&2; exit 2; }
      scan_dir="$(realpath "$2")"
      shift
      ;;
    *) echo "run-local: unknown argument $1 (--help for usage)" >&2; exit 2 ;;
  esac
  shift
done

run="${QEL_LOCAL_DIR:-$repo/.run}"
build="${QEL_BUILD_DIR:-$repo/build}"
jobs="${QEL_JOBS:-2}"
servers="$run/servers"
logs="$run/logs"
work="$run/work"
qel_key="$run/qel.key"

say() { printf '\n==== %s\n' "$*"; }
die() {
  echo "run-local: FAILED: $*" >&2
  exit 1
}

# ---------------------------------------------------------------- stopping
agent_pid="" collector_pid="" servers_started=0 stopping=0
stop_pid() {
  local pid="$1" i
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  ((stopping)) && return
  stopping=1
  trap '' INT TERM HUP
  local what=()
  if [[ -n "$agent_pid" ]]; then stop_pid "$agent_pid"; what+=("agent-sim"); fi
  if [[ -n "$collector_pid" ]]; then stop_pid "$collector_pid"; what+=("the collector"); fi
  if ((servers_started)); then
    "$repo/scripts/test-servers.sh" stop "$servers" >/dev/null 2>&1 || true
    what+=("the servers")
  fi
  if ((${#what[@]})); then
    local list
    list="$(printf '%s, ' "${what[@]}")"
    echo "run-local: stopped ${list%, } (logs kept in $logs)"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo; echo "run-local: interrupted, stopping what was started"; exit 130' INT TERM HUP

# ---------------------------------------------------------------- 1-2. packages, build
if [[ "${QEL_SKIP_DEPS:-}" != 1 ]]; then
  say "packages"
  if [[ "$(id -u)" != 0 ]] && command -v sudo >/dev/null; then
    sudo bash scripts/install-deps.sh
  else
    bash scripts/install-deps.sh
  fi
fi
t_deps="$(date +%s.%N)"

say "build ($build)"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j"$jobs" kafka-broker qel-collector agent-sim qel-token qelctl
collector_bin="$build/src/qel-collector"
agent_bin="$build/tools/agent-sim/agent-sim"
token_bin="$build/tools/qel-token/qel-token"
qelctl_bin="$build/tools/qelctl/qelctl"

# The REST port (the service's 8080 unless QEL_REST_PORT says otherwise); another collector (or
# a test) may hold it.
export QEL_REST_PORT="${QEL_REST_PORT:-8080}"
rest="http://127.0.0.1:$QEL_REST_PORT"
if ss -Hltn 2>/dev/null | awk '{print $4}' | grep -qE "[:.]$QEL_REST_PORT\$"; then
  die "port $QEL_REST_PORT is in use (another collector or test?); free it or set QEL_REST_PORT"
fi
port_free() { ! ss -Hltn 2>/dev/null | awk '{print $4}' | grep -qE "[:.]$1\$"; }
free_port() {
  local p
  for ((p = $1; p < $1 + 200; p++)); do port_free "$p" && { echo "$p"; return; }; done
  die "no free port from $1"
}

# ---------------------------------------------------------------- 3. servers
say "servers"
mkdir -p "$run" "$logs"
# The session before: its logs are kept once; everything else of .run/ is made anew.
rm -rf "$run/logs.previous"
if [[ -n "$(ls -A "$logs")" ]]; then
  mv "$logs" "$run/logs.previous"
  mkdir -p "$logs"
fi
rm -rf "$work" "$run/collector.env" "$run/mysql.cnf"
servers_started=1
export QEL_KAFKA_RETENTION_MB="${QEL_KAFKA_RETENTION_MB:-1024}"
QEL_BUILD_DIR="$build" scripts/test-servers.sh start "$servers"
# shellcheck disable=SC1091
source "$servers/servers.env"

# ---------------------------------------------------------------- 4. keys, certificates
say "key material and the agent's certificate"
etc="$QEL_TEST_ETC_DIR"
mkdir -p "$work"
scripts/make-keys.sh "$etc" "$work" "$qel_key"
chmod 600 "$qel_key"
# Certificates are also looked for relative to the working directory.
ln -sfn "$etc/certs" "$work/certs"
agent_dir="$run/agent"
mkdir -p "$agent_dir"
(
  umask 077
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" >"$agent_dir/ext"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$agent_dir/agent.key" \
    -subj "/O=QEL local/CN=agent-sim" -out "$agent_dir/agent.csr" 2>/dev/null
  openssl x509 -req -in "$agent_dir/agent.csr" -CA "$QEL_TEST_CA_DIR/ca.pem" \
    -CAkey "$QEL_TEST_CA_DIR/ca.key" -CAcreateserial -CAserial "$agent_dir/ca.srl" -days 30 \
    -sha256 -extfile "$agent_dir/ext" -out "$agent_dir/agent.pem" 2>/dev/null
  rm -f "$agent_dir/agent.csr" "$agent_dir/ext"
) || die "cannot make the agent's certificate"

# ---------------------------------------------------------------- 5. ZooKeeper
agent_name="agent-sim"
if ((once)) && [[ -z "$scan_dir" ]]; then
  # A small folder: a few hundred files in a few directories.
  scan_dir="$run/scan"
  rm -rf "$scan_dir"
  for d in $(seq 1 8); do
    mkdir -p "$scan_dir/dir$d/sub"
    for f in $(seq 1 20); do
      printf 'file %s of dir %s\n' "$f" "$d" >"$scan_dir/dir$d/file$f.txt"
      head -c $((f * 100)) /dev/zero >"$scan_dir/dir$d/sub/data$f.bin"
    done
  done
fi
scan_dir="${scan_dir:-/usr/share/doc}"

start_at="$(date -d "+$in_minutes min" +%H:%M:%S)"
IFS=: read -r hh mm ss <<<"$start_at"
start_secs=$((10#$hh * 3600 + 10#$mm * 60 + 10#$ss))
scan_defaults="{\"version\":1,\"fdn\":\"\",\"is_incremental\":\"no\",\"schedule\":{\"type\":\"daily\",\"startdate\":\"\",\"starttime\":\"$start_secs\",\"duration\":\"60\"}}"
say "ZooKeeper: default scanner settings (daily at $start_at local time, full scans), media volume"
zk_digest="$(printf '%s' "$QEL_TEST_ZK_DIGEST_USER:$QEL_TEST_ZK_DIGEST_PASSWORD" |
  openssl dgst -binary -sha1 | base64)"
acl="digest:$QEL_TEST_ZK_DIGEST_USER:$zk_digest:cdrwa"
root=/palmeroy/qel/config
media_dir="$run/media"
mkdir -p "$media_dir"
# The credential goes to zkCli on its standard input, never on a command line or in a log.
zk_out="$(
  {
    echo "addauth digest $QEL_TEST_ZK_DIGEST_USER:$QEL_TEST_ZK_DIGEST_PASSWORD"
    for node in /palmeroy /palmeroy/qel $root $root/agentconfig $root/mediavolume; do
      echo "create $node '' $acl"
    done
    echo "create $root/agentconfig/scnrdefaultinfo '$scan_defaults' $acl"
    echo "create $root/mediavolume/mediavolpath '$media_dir' $acl"
    echo "create $root/mediavolume/servername '$agent_name' $acl"
    echo "get $root/agentconfig/scnrdefaultinfo"
    echo "quit"
  } | /usr/share/zookeeper/bin/zkCli.sh -server "$QEL_TEST_ZK_PLAIN_URI" 2>&1
)" || true
grep -qF "$scan_defaults" <<<"$zk_out" || {
  grep -vE '^[0-9]{4}-|SLF4J' <<<"$zk_out" | tail -n 20 >&2
  die "seeding ZooKeeper failed"
}

# ---------------------------------------------------------------- 6. collector, agent
export ZK_URI="$QEL_TEST_ZK_URI"
export ZK_DIGEST_USER="$QEL_TEST_ZK_DIGEST_USER" ZK_DIGEST_PASSWORD="$QEL_TEST_ZK_DIGEST_PASSWORD"
export QEL_ETC_DIR="$etc"
export DB_URI="$QEL_TEST_DB_URI" DB_USER="$QEL_TEST_DB_USER" DB_PASS="$QEL_TEST_DB_PASS"
export KAFKA_URI="$QEL_TEST_KAFKA_BROKERS" KAFKA_SECURE_MODE=no
if [[ -z "${QEL_DEBUG_PORT:-}" ]]; then
  export QEL_DEBUG_PORT
  QEL_DEBUG_PORT="$(free_port 6060)"
fi
# The profiling server hands out profiles and the command line: loopback only here.
export QEL_DEBUG_ADDR="${QEL_DEBUG_ADDR:-127.0.0.1}"
# Accepted file batches wait here until stored and published; a stack stopped with batches in
# flight replays them at its next start.
export QEL_JOURNAL_DIR="${QEL_JOURNAL_DIR:-$run/journal}"

# The same settings for qelctl, and the database account for the MariaDB client: both hold
# passwords, so they are readable by their owner only.
(
  umask 077
  for v in ZK_URI ZK_DIGEST_USER ZK_DIGEST_PASSWORD QEL_ETC_DIR DB_URI DB_USER DB_PASS \
    KAFKA_URI KAFKA_SECURE_MODE QEL_REST_PORT QEL_DEBUG_PORT QEL_DEBUG_ADDR; do
    printf '%s=%s\n' "$v" "${!v}"
  done >"$run/collector.env"
  printf '[client]\nhost=%s\nport=%s\nuser="%s"\npassword="%s"\n' \
    "${DB_URI%:*}" "${DB_URI#*:}" "$DB_USER" "$DB_PASS" >"$run/mysql.cnf"
)

cat <<EOF

Start-up records of the collector that are expected here (they are fallbacks, not faults):
  - "Failed to get qelKey from zookeeper, reading from file": ZooKeeper holds no QEL key on
    this stack; the collector unwraps the one in $work/.creds/.encQELKey.
  - the database comes from DB_URI/DB_USER/DB_PASS, since ZooKeeper's "dburi" is empty, and
    Kafka from KAFKA_URI, since "kafkauri" is empty.
  - no policy service runs at ${POLICY_URL:-http://localhost:7000}: only agents without an FDN
    would need it, and agent-sim registers with one.
  - the two upgrades of legacy database layouts find no legacy tables and do nothing.
EOF

say "collector ($collector_bin)"
(cd "$work" && exec "$collector_bin") >"$logs/collector.log" 2>&1 &
collector_pid=$!
for ((i = 0; ; i++)); do
  if [[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST \
    $rest/api/v2/collector/isalive 2>/dev/null)" == 200 ]]; then
    break
  fi
  if ! kill -0 "$collector_pid" 2>/dev/null; then
    wait "$collector_pid" && rc=0 || rc=$?
    collector_pid=""
    tail -n 30 "$logs/collector.log" >&2
    die "the collector exited during start-up (status $rc; log $logs/collector.log)"
  fi
  ((i < 600)) || die "the collector did not serve within 60 s (log $logs/collector.log)"
  sleep 0.1
done
echo "run-local: the collector serves on :$QEL_REST_PORT (profiling $QEL_DEBUG_ADDR:$QEL_DEBUG_PORT)"

agent_port="$(free_port 8443)"
say "agent-sim on https://127.0.0.1:$agent_port, scanning $scan_dir"
"$agent_bin" --cert "$agent_dir/agent.pem" --key "$agent_dir/agent.key" \
  --ca "$etc/certs/rootCAs/SSCert.pem" --port "$agent_port" --dir "$scan_dir" \
  --qel-key "$qel_key" --name "$agent_name" --collector "$rest" >"$logs/agent-sim.log" 2>&1 &
agent_pid=$!
for ((i = 0; ; i++)); do
  grep -q "registered with" "$logs/agent-sim.log" 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || {
    cat "$logs/agent-sim.log" >&2
    agent_pid=""
    die "agent-sim exited"
  }
  ((i < 300)) || die "agent-sim did not register within 30 s (log $logs/agent-sim.log)"
  sleep 0.1
done

volume_id="$(printf '%s' "volume:$(realpath "$scan_dir")" | sha256sum | cut -c1-32)"
table="v2_vol_$volume_id"
db() { mariadb --defaults-file="$run/mysql.cnf" -N -B QELInsights -e "$1" 2>/dev/null; }
# The volume's row count, 0 while its table does not exist yet (it is made by the first batch).
rows_query="SET @t := (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'QELInsights' AND TABLE_NAME = '$table'); SET @q := IF(@t > 0, 'SELECT COUNT(*) FROM QELInsights.$table', 'SELECT 0'); PREPARE s FROM @q; EXECUTE s"

echo
echo "run-local: ready. agent-sim scans $scan_dir $( ((once)) && echo "now" || echo "daily at $start_at")"

if ((!once)); then
  cat <<EOF
  logs        collector $logs/collector.log, agent-sim $logs/agent-sim.log,
              servers $servers/{mariadb/error.log,zookeeper/zookeeper.log,kafka/kafka.log}
  agents      $qelctl_bin --local $run agents
  runs        $qelctl_bin --local $run runs
  scan now    $qelctl_bin --local $run scan start 127.0.0.1
  log level   $qelctl_bin --local $run loglevel set debug
  rows        mariadb --defaults-file=$run/mysql.cnf -N -B -e "$rows_query"
  events      kcat -C -b $KAFKA_URI -t InsightsEvents -o beginning -e -f '%o %k %S bytes\n'
  token       $qelctl_bin --local $run token readadmin
  curl        curl -s -X POST -H "Authorization: Bearer \$($qelctl_bin --local $run token readadmin)" $rest/api/v1/collector/getallagentscantatus
  .run/       made anew at the next start of run-local.sh (only this session's logs are kept,
              in $run/logs.previous)
EOF
  echo "Ctrl-C stops agent-sim, the collector and the servers."
  set +e
  wait -n "$collector_pid" "$agent_pid"
  rc=$?
  set -e
  if ! kill -0 "$collector_pid" 2>/dev/null; then
    collector_pid=""
    echo "run-local: the collector exited with status $rc (log $logs/collector.log)"
  else
    agent_pid=""
    echo "run-local: agent-sim exited with status $rc (log $logs/agent-sim.log)"
  fi
  exit "$rc"
fi

# ---------------------------------------------------------------- --once: one scan, checked
say "one scan, started by hand"
reply="$(curl -s -w ' %{http_code}' -X POST \
  -H "Authorization: Bearer $("$token_bin" executeadmin --key "$qel_key" --ttl 10m)" \
  -d '{"hostname":"127.0.0.1"}' $rest/api/v1/collector/scnrstart)"
[[ "$reply" == *" 200" ]] || die "scnrstart answered: $reply"
first_rows=""
status=""
for ((i = 0; i < 1200; i++)); do
  if [[ -z "$first_rows" ]] && [[ "$(db "$rows_query" || echo 0)" -gt 0 ]]; then
    first_rows="$(date +%s.%N)"
  fi
  status="$(curl -s -X POST \
    -H "Authorization: Bearer $("$token_bin" readadmin --key "$qel_key" --ttl 5m)" \
    $rest/api/v1/collector/getallagentscantatus || true)"
  [[ "$status" == *'"status":"completed"'* || "$status" == *'"status":"failed"'* ]] && break
  sleep 0.25
done
grep -q '"status":"completed"' <<<"$status" || {
  tail -n 20 "$logs/agent-sim.log" >&2
  die "the run did not complete (last status: ${status:-none})"
}
# Batches are stored by the collector's workers after the reply: wait for all of them.
want="$(find "$scan_dir" | wc -l)"
rows=0
for ((i = 0; i < 200; i++)); do
  rows="$(db "$rows_query" || echo 0)"
  [[ -z "$first_rows" && "$rows" -gt 0 ]] && first_rows="$(date +%s.%N)"
  ((rows >= want)) && break
  sleep 0.1
done
((rows == want)) || die "the file table $table holds $rows rows, the folder $want entries"
events="$(timeout 20 kcat -C -b "$KAFKA_URI" -t InsightsEvents -o beginning -e -q -f '%k\n' 2>/dev/null |
  sort | uniq -c | awk '{printf "%s %s, ", $2, $1}')"
for key in volumeSummary status fileInfo epoch; do
  [[ "$events" == *"$key "* ]] || die "no \"$key\" event on InsightsEvents (seen: ${events:-none})"
done
echo "run-local: run completed; $rows rows in QELInsights.$table; events on InsightsEvents: ${events%, }"
awk -v a="$first_rows" -v b="$t_deps" 'BEGIN { printf "%.1f", a - b }' |
  xargs printf 'run-local: time from start (dependencies installed) to the first rows stored: %s s\n'
echo "run-local: --once passed"
exit 0
