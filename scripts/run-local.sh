#!/usr/bin/env bash
# Sets up and runs the collector on a local, self-contained stack:
#
#   scripts/run-local.sh
#
# 1. installs the Debian packages (scripts/install-deps.sh),
# 2. builds the collector and the Kafka broker tool in build/,
# 3. starts MariaDB, ZooKeeper (TLS with client certificates) and the Kafka broker on
#    loopback (scripts/test-servers.sh, state in .run/servers),
# 4. makes the files the collector reads at start-up: the RSA key pair (eprivatekey.pem,
#    epublickey.pem) beside the TLS certificates in the local stand-in for
#    /etc/opt/kerrow/qel (QEL_ETC_DIR), and the QEL key wrapped with that pair in
#    .creds/.encQELKey of the working directory (.run/work),
# 5. runs the collector in the foreground against them (REST on :8080, profiling on :6060)
#    until Ctrl-C; the servers are stopped when it ends.
#
# Settings (environment): QEL_LOCAL_DIR (default <repo>/.run), QEL_SKIP_DEPS=1,
# QEL_JOBS (default 2), COLLECTOR_THREADS and the collector's other variables pass through.
if [[ "${1:-}" == -h || "${1:-}" == --help ]]; then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  exit 0
fi
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
run="${QEL_LOCAL_DIR:-$repo/.run}"
build="$repo/build"
jobs="${QEL_JOBS:-2}"

say() { printf '\n==== %s\n' "$*"; }

if [[ "${QEL_SKIP_DEPS:-}" != 1 ]]; then
  say "packages"
  if [[ "$(id -u)" != 0 ]] && command -v sudo >/dev/null; then
    sudo bash scripts/install-deps.sh
  else
    bash scripts/install-deps.sh
  fi
fi

say "build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j"$jobs" kafka-broker
have_collector=0
if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^qel-collector:'; then
  ninja -C "$build" -j"$jobs" qel-collector
  have_collector=1
fi

say "servers"
mkdir -p "$run"
servers="$run/servers"
QEL_BUILD_DIR="$build" scripts/test-servers.sh start "$servers"
cleanup() {
  say "stopping the local servers"
  "$repo/scripts/test-servers.sh" stop "$servers" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
# shellcheck disable=SC1091
source "$servers/servers.env"

say "key material"
etc="$QEL_TEST_ETC_DIR"
work="$run/work"
# The RSA key pair beside the TLS certificates, and a fresh QEL key wrapped for it in
# .creds/.encQELKey: ZooKeeper holds no key (the parameter "qelkey" is empty), so the
# collector falls back to that file.
scripts/make-keys.sh "$etc" "$work"
# Certificates are also looked for relative to the working directory.
ln -sfn "$etc/certs" "$work/certs"

export ZK_URI="$QEL_TEST_ZK_URI"
export ZK_DIGEST_USER="$QEL_TEST_ZK_DIGEST_USER" ZK_DIGEST_PASSWORD="$QEL_TEST_ZK_DIGEST_PASSWORD"
export QEL_ETC_DIR="$etc"
export DB_URI="$QEL_TEST_DB_URI" DB_USER="$QEL_TEST_DB_USER" DB_PASS="$QEL_TEST_DB_PASS"
export KAFKA_URI="$QEL_TEST_KAFKA_BROKERS" KAFKA_SECURE_MODE=no

cat <<EOF

The local stack:
  ZooKeeper   ZK_URI=$ZK_URI (TLS, client certificate $etc/certs/servercert.pem)
              plain port $QEL_TEST_ZK_PLAIN_URI for inspection (zkCli: /usr/share/zookeeper/bin/zkCli.sh -server $QEL_TEST_ZK_PLAIN_URI)
  MariaDB     DB_URI=$DB_URI user $DB_USER, password in $servers/servers.env
              (mariadb -h ${DB_URI%:*} -P ${DB_URI#*:} -u $DB_USER -p QELInsights)
  Kafka       KAFKA_URI=$KAFKA_URI plaintext (kcat -C -b $KAFKA_URI -t InsightsEvents)
  QEL_ETC_DIR=$etc, working directory $work
EOF

# The collector's start-up order; a step marked "todo" is not built yet and is left out of
# start-up until it is.
steps=(
  "agentclient|agents' HTTPS client (certs/ of the working directory; QEL_NOHTTPS=true: plain HTTP)"
  "applog|logger, ZooKeeper connection and log level"
  "service|signals and the profiling server on :6060"
  "keys|verify key and QEL key"
  "datastore|database QELInsights and its schema"
  "collector|policy service client (POLICY_URL)"
  "msgqueue|Kafka producer"
  "collector|missing agent FDNs (from the policy service)"
  "collector|the two database layout migrations"
  "scheduler|scan scheduler, loaded with the stored agents"
  "collectorapi|worker pool and REST server on :8080"
  "collector|job manager"
)
echo
echo "Start-up steps:"
for s in "${steps[@]}"; do
  IFS="|" read -r module what state <<<"$s"
  note=""
  [[ $state == todo ]] && note="  (still to come: skipped)"
  printf '  %-13s %s%s\n' "[$module]" "$what" "$note"
done

if ((!have_collector)); then
  echo
  echo "run-local: the collector binary (target qel-collector) is not part of the build yet;"
  echo "the servers above were started and are stopped now."
  exit 1
fi

say "collector ($build/src/qel-collector), Ctrl-C to stop"
cd "$work"
set +e
"$build/src/qel-collector"
rc=$?
set -e
echo "run-local: the collector exited with status $rc"
exit "$rc"
