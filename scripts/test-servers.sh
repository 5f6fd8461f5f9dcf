#!/usr/bin/env bash
# Starts and stops the real servers the integration and e2e tiers run against, all on
# loopback, all state under one directory:
#
#   scripts/test-servers.sh start DIR              MariaDB, ZooKeeper (plain + TLS port that
#                                                  requires client certificates), Kafka broker;
#                                                  writes DIR/servers.env
#   scripts/test-servers.sh stop DIR               stops them by pid (safe to repeat)
#   scripts/test-servers.sh restart-zookeeper DIR  restarts ZooKeeper, same ports and data
#   scripts/test-servers.sh restart-mariadb DIR    restarts MariaDB, same port, account and data
#   scripts/test-servers.sh stop-mariadb DIR       stops MariaDB (start-mariadb starts it again)
#   scripts/test-servers.sh stop-zookeeper DIR     stops ZooKeeper (start-zookeeper: same ports, data)
#   scripts/test-servers.sh stop-kafka DIR         stops the Kafka broker (start-kafka: same port,
#                                                  the topic created again, empty)
#   scripts/test-servers.sh status DIR             says which are running
#   scripts/test-servers.sh free-ports N           prints N free loopback ports below the
#                                                  ephemeral range (for a process of the caller)
#
# DIR/servers.env holds `export NAME=value` lines:
#   QEL_TEST_DB_URI QEL_TEST_DB_USER QEL_TEST_DB_PASS        MariaDB account, all privileges
#   QEL_TEST_ZK_URI (localhost:TLSPORT) QEL_TEST_ZK_PLAIN_URI (127.0.0.1:PORT)
#   QEL_TEST_ETC_DIR      stands for /etc/opt/kerrow/qel: certs/rootCAs/SSCert.pem (test CA),
#                         certs/servercert.pem + certs/serverkey.pem (accepted client cert)
#   QEL_TEST_BAD_ETC_DIR  same layout, certificate and key from another CA (refused)
#   QEL_TEST_CA_DIR       ca.pem and ca.key of the test CA, to mint more certificates
#   QEL_TEST_ZK_DIGEST_USER (7 chars) QEL_TEST_ZK_DIGEST_PASSWORD (8 chars)
#   QEL_TEST_KAFKA_BROKERS (127.0.0.1:PORT, plaintext)   QEL_TEST_RUN_DIR (DIR)
#   QEL_TEST_SERVERS_SCRIPT (this script, absolute; for the restarts from tests)
#
# The Kafka broker is the project's own tool (tools/kafka-broker), taken from the build
# directory ${QEL_BUILD_DIR:-<repo>/build} (or $QEL_KAFKA_BROKER, a path to the binary).
# Logs: DIR/mariadb/error.log, DIR/zookeeper/zookeeper.log, DIR/kafka/kafka.log.
if [[ "${1:-}" == -h || "${1:-}" == --help ]]; then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  exit 0
fi
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
self="$here/$(basename "${BASH_SOURCE[0]}")"
export PATH="$PATH:/usr/sbin:/sbin"

usage() {
  sed -n '2,16p' "$self" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

die() {
  echo "test-servers: $*" >&2
  exit 1
}

log() { echo "test-servers: $*" >&2; }

# Prints the last lines of a server log after a failure.
show_log() {
  local f="$1"
  if [[ -s "$f" ]]; then
    echo "---- last lines of $f ----" >&2
    tail -n 40 "$f" >&2
    echo "----" >&2
  fi
}

# Random alphanumeric text of length $1.
random_alnum() {
  local out=""
  while ((${#out} < $1)); do
    out+="$(head -c 96 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9')"
  done
  printf '%s' "${out:0:$1}"
}

# Prints $1 distinct TCP ports free on 127.0.0.1, below the kernel's ephemeral range so
# that no outgoing connection takes one of them meanwhile (restart-zookeeper reuses them).
free_ports() {
  local want="$1" lo=20000 hi=32000 eph_lo
  eph_lo="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
  ((eph_lo - 1 < hi)) && hi=$((eph_lo - 1))
  local used
  used=" $(ss -Htan 2>/dev/null | awk '{n=split($4,a,":"); print a[n]}' | sort -u | tr '\n' ' ') "
  local picked=" " count=0 tries=0 p
  while ((count < want)); do
    ((++tries > 10000)) && die "no free ports found between $lo and $hi"
    p=$((lo + (RANDOM * 32768 + RANDOM) % (hi - lo)))
    [[ "$used" == *" $p "* || "$picked" == *" $p "* ]] && continue
    # Nothing may listen or be connected there now.
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then continue; fi
    picked+="$p "
    count=$((count + 1))
  done
  echo "${picked# }"
}

# Whether process $1 is alive.
alive() { [[ -n "${1:-}" ]] && kill -0 "$1" 2>/dev/null; }

# Pids of live processes whose command line mentions path $1 (the run directory), so a
# server whose pid file is gone is still found. Only exact path matches count.
pids_using_dir() {
  local dir="$1" p cmd
  for p in /proc/[0-9]*; do
    p="${p#/proc/}"
    [[ "$p" == "$$" || "$p" == "$BASHPID" ]] && continue
    cmd="$(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")" || continue
    case "$cmd" in
      *mariadbd*"$dir/"* | *java*"$dir/"* | *kafka-broker*"$dir/"*) echo "$p" ;;
    esac
  done
}

# Stops process $1 (TERM, then KILL after $2 seconds); returns once it is gone.
stop_pid() {
  local pid="$1" grace="${2:-20}" i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < grace * 10; i++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  log "process $pid did not stop in ${grace}s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
}

read_pid() { if [[ -s "$1" ]]; then tr -dc '0-9' <"$1"; fi; }

# ---------------------------------------------------------------- certificates

# make_cert OUTPREFIX CN CA_PEM CA_KEY EXT: a 2048-bit RSA key (unencrypted PKCS#8) and a
# certificate signed by the CA.
make_cert() {
  local out="$1" cn="$2" ca="$3" cakey="$4" ext="$5"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$out.key" -subj "/O=QEL test/CN=$cn" \
    -out "$out.csr" 2>/dev/null
  printf '%s\n' "$ext" >"$out.ext"
  openssl x509 -req -in "$out.csr" -CA "$ca" -CAkey "$cakey" -CAcreateserial -days 30 \
    -sha256 -extfile "$out.ext" -out "$out.pem" 2>/dev/null
  rm -f "$out.csr" "$out.ext"
}

make_ca() {
  local out="$1" cn="$2"
  openssl req -x509 -new -newkey rsa:2048 -nodes -keyout "$out.key" -sha256 -days 30 \
    -subj "/O=QEL test/CN=$cn" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$out.pem" 2>/dev/null
}

# Test CA, ZooKeeper's server certificate, the accepted client certificate, and a client
# certificate of another CA that must be refused.
make_certs() {
  local d="$1/pki"
  mkdir -p "$d" "$1/ca" "$1/etc/certs/rootCAs" "$1/bad-etc/certs/rootCAs"
  local leaf_ext="basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=DNS:localhost,IP:127.0.0.1"
  make_ca "$d/ca" "QEL test CA"
  make_ca "$d/other-ca" "QEL other CA"
  make_cert "$d/zk-server" "localhost" "$d/ca.pem" "$d/ca.key" "$leaf_ext"
  make_cert "$d/client" "qel-collector" "$d/ca.pem" "$d/ca.key" "$leaf_ext"
  make_cert "$d/bad-client" "qel-collector" "$d/other-ca.pem" "$d/other-ca.key" "$leaf_ext"

  cp "$d/ca.pem" "$d/ca.key" "$1/ca/"
  cp "$d/ca.pem" "$1/etc/certs/rootCAs/SSCert.pem"
  cp "$d/client.pem" "$1/etc/certs/servercert.pem"
  cp "$d/client.key" "$1/etc/certs/serverkey.pem"
  # The other client trusts the right CA: only its own certificate is wrong.
  cp "$d/ca.pem" "$1/bad-etc/certs/rootCAs/SSCert.pem"
  cp "$d/bad-client.pem" "$1/bad-etc/certs/servercert.pem"
  cp "$d/bad-client.key" "$1/bad-etc/certs/serverkey.pem"

  # ZooKeeper's PEM key store: the unencrypted PKCS#8 key, then the certificate.
  mkdir -p "$1/zookeeper"
  cat "$d/zk-server.key" "$d/zk-server.pem" >"$1/zookeeper/keystore.pem"
  cp "$d/ca.pem" "$1/zookeeper/truststore.pem"
  chmod 600 "$1"/ca/ca.key "$1"/etc/certs/serverkey.pem "$1"/bad-etc/certs/serverkey.pem \
    "$1"/zookeeper/keystore.pem "$d"/*.key
}

# ---------------------------------------------------------------- MariaDB

start_mariadb() {
  local dir="$1" port="$2" user="$3" pass="$4" d="$1/mariadb"
  mkdir -p "$d"
  local as_root=()
  [[ "$(id -u)" == 0 ]] && as_root=(--user=root)
  if [[ ! -d "$d/data/mysql" ]]; then
    mariadb-install-db --no-defaults --datadir="$d/data" "${as_root[@]}" \
      --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
      >"$d/install.log" 2>&1 || { show_log "$d/install.log"; die "mariadb-install-db failed"; }
  fi
  setsid mariadbd --no-defaults "${as_root[@]}" --datadir="$d/data" --socket="$d/mysqld.sock" \
    --pid-file="$d/mysqld.pid" --bind-address=127.0.0.1 --port="$port" \
    --log-error="$d/error.log" --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=512M \
    --innodb-flush-log-at-trx-commit=0 --max-connections=600 --max-allowed-packet=64M \
    --tmpdir="$d" </dev/null >>"$d/error.log" 2>&1 &
  echo $! >"$d/server.pid"
  local pid=$! i
  for ((i = 0; i < 300; i++)); do
    if mariadb-admin --no-defaults --socket="$d/mysqld.sock" -uroot ping >/dev/null 2>&1; then
      break
    fi
    alive "$pid" || { show_log "$d/error.log"; die "MariaDB exited during start-up"; }
    sleep 0.1
  done
  ((i < 300)) || { show_log "$d/error.log"; die "MariaDB did not answer within 30s"; }
  mariadb --no-defaults --socket="$d/mysqld.sock" -uroot <<SQL || die "cannot create the test account"
CREATE USER IF NOT EXISTS '$user'@'%' IDENTIFIED BY '$pass';
CREATE USER IF NOT EXISTS '$user'@'localhost' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'%' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  # The account must work over TCP, the way the tests connect.
  mariadb --no-defaults -h 127.0.0.1 -P "$port" -u "$user" -p"$pass" -e 'SELECT 1' >/dev/null \
    || die "the test account cannot log in over TCP"
}

stop_mariadb() {
  local d="$1/mariadb" pid
  for f in "$d/mysqld.pid" "$d/server.pid"; do
    pid="$(read_pid "$f")"
    stop_pid "$pid" 60
  done
  rm -f "$d/server.pid"
}

# ---------------------------------------------------------------- ZooKeeper

write_zk_config() {
  local dir="$1" plain="$2" tls="$3" z="$1/zookeeper"
  mkdir -p "$z/conf" "$z/data"
  cat >"$z/conf/zoo.cfg" <<EOF
# Stand-alone ZooKeeper for the tests: plain and TLS client ports on loopback, the TLS
# port requiring a client certificate signed by the test CA.
# ZooKeeper's default timing, as a stock ensemble has it: a session asked for with a shorter
# timeout than 2 ticks (the collector asks for 1 s) gets 4 s, so a loaded machine does not
# expire sessions in the middle of a test.
tickTime=2000
dataDir=$z/data
clientPort=$plain
clientPortAddress=127.0.0.1
secureClientPort=$tls
secureClientPortAddress=127.0.0.1
serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory
ssl.keyStore.location=$z/keystore.pem
ssl.keyStore.type=PEM
ssl.trustStore.location=$z/truststore.pem
ssl.trustStore.type=PEM
ssl.clientAuth=need
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr,stat
maxClientCnxns=0
autopurge.purgeInterval=0
EOF
  cat >"$z/conf/log4j.properties" <<'EOF'
log4j.rootLogger=INFO, CONSOLE
log4j.appender.CONSOLE=org.apache.log4j.ConsoleAppender
log4j.appender.CONSOLE.layout=org.apache.log4j.PatternLayout
log4j.appender.CONSOLE.layout.ConversionPattern=%d{ISO8601} %-5p [%t:%C{1}@%L] - %m%n
EOF
}

# Whether ZooKeeper answers "imok" on the plain port.
zk_plain_ok() {
  local port="$1" reply
  reply="$(timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; printf ruok >&3; cat <&3" \
    2>/dev/null)" || true
  [[ "$reply" == imok ]]
}

# Whether ZooKeeper answers "imok" on the TLS port to a client holding the test certificate.
zk_tls_ok() {
  local dir="$1" port="$2" reply
  reply="$(printf ruok | timeout 5 openssl s_client -quiet -no_ign_eof -connect "127.0.0.1:$port" \
    -servername localhost -verify_hostname localhost -verify_return_error \
    -CAfile "$dir/etc/certs/rootCAs/SSCert.pem" -cert "$dir/etc/certs/servercert.pem" \
    -key "$dir/etc/certs/serverkey.pem" 2>/dev/null)" || true
  [[ "$reply" == imok ]]
}

start_zookeeper() {
  local dir="$1" plain="$2" tls="$3" z="$1/zookeeper"
  local cp="$z/conf:/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-log4j12.jar"
  cp+=":/usr/share/java/log4j-1.2.jar:/usr/share/java/netty-codec.jar"
  setsid java -Xmx256m -XX:+UseSerialGC -Dzookeeper.root.logger=INFO,CONSOLE \
    -Dlog4j.configuration="file:$z/conf/log4j.properties" -cp "$cp" \
    org.apache.zookeeper.server.ZooKeeperServerMain "$z/conf/zoo.cfg" \
    </dev/null >>"$z/zookeeper.log" 2>&1 &
  local pid=$! i
  echo "$pid" >"$z/zookeeper.pid"
  for ((i = 0; i < 120; i++)); do
    if zk_plain_ok "$plain" && zk_tls_ok "$dir" "$tls"; then
      return 0
    fi
    alive "$pid" || { show_log "$z/zookeeper.log"; die "ZooKeeper exited during start-up"; }
    sleep 0.25
  done
  show_log "$z/zookeeper.log"
  die "ZooKeeper did not answer on both ports within 30s"
}

stop_zookeeper() {
  local z="$1/zookeeper"
  stop_pid "$(read_pid "$z/zookeeper.pid")" 20
  rm -f "$z/zookeeper.pid"
}

# ---------------------------------------------------------------- Kafka

kafka_tool() {
  if [[ -n "${QEL_KAFKA_BROKER:-}" ]]; then
    realpath -m "$QEL_KAFKA_BROKER"
  else
    realpath -m "${QEL_BUILD_DIR:-$repo/build}/tools/kafka-broker/kafka-broker"
  fi
}

# start_kafka DIR [PORT]: a free port of the broker's choosing unless PORT is given.
start_kafka() {
  local dir="$1" k="$1/kafka" tool port_arg=()
  [[ -n "${2:-}" ]] && port_arg=(--port "$2")
  tool="$(kafka_tool)"
  [[ -x "$tool" ]] || die "no Kafka broker tool at $tool: build the target kafka-broker" \
    "(ninja -C \${QEL_BUILD_DIR:-build} kafka-broker) or set QEL_BUILD_DIR/QEL_KAFKA_BROKER"
  mkdir -p "$k"
  : >"$k/bootstrap"
  # The label (ignored by the tool) lets `stop` find the process by its command line
  # should the pid file be lost.
  setsid "$tool" --label="$k/" "${port_arg[@]}" InsightsEvents </dev/null >"$k/bootstrap" \
    2>>"$k/kafka.log" &
  local pid=$! i
  echo "$pid" >"$k/kafka.pid"
  for ((i = 0; i < 100; i++)); do
    if [[ "$(head -n1 "$k/bootstrap")" == 127.0.0.1:* ]]; then
      return 0
    fi
    alive "$pid" || { show_log "$k/kafka.log"; die "the Kafka broker exited during start-up"; }
    sleep 0.1
  done
  show_log "$k/kafka.log"
  die "the Kafka broker printed no bootstrap list within 10s"
}

stop_kafka() {
  local k="$1/kafka"
  stop_pid "$(read_pid "$k/kafka.pid")" 10
  rm -f "$k/kafka.pid"
}

# ---------------------------------------------------------------- commands

cmd_stop() {
  local dir="$1" p
  [[ -d "$dir" ]] || return 0
  stop_kafka "$dir"
  stop_zookeeper "$dir"
  stop_mariadb "$dir"
  for p in $(pids_using_dir "$dir"); do
    log "stopping straggler $p: $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | cut -c1-120)"
    stop_pid "$p" 10
  done
}

cmd_start() {
  local dir="$1"
  command -v mariadbd >/dev/null || die "mariadbd not found: run scripts/install-deps.sh"
  command -v java >/dev/null || die "java not found: run scripts/install-deps.sh"
  [[ -f /usr/share/java/zookeeper.jar ]] || die "ZooKeeper not installed: run scripts/install-deps.sh"
  kafka_tool >/dev/null
  [[ -x "$(kafka_tool)" ]] || die "no Kafka broker tool at $(kafka_tool): build the target" \
    "kafka-broker (ninja -C \${QEL_BUILD_DIR:-build} kafka-broker) or set QEL_BUILD_DIR"
  # A previous set in the same directory is stopped and its state thrown away.
  cmd_stop "$dir"
  rm -rf "${dir:?}/mariadb" "${dir:?}/zookeeper" "${dir:?}/kafka" "${dir:?}/pki" "${dir:?}/ca" \
    "${dir:?}/etc" "${dir:?}/bad-etc" "${dir:?}/servers.env" "${dir:?}/ports"
  mkdir -p "$dir"
  trap 'rc=$?; if ((rc)); then log "start failed; stopping what was started"; cmd_stop "$dir"; fi' EXIT

  local ports db_port zk_plain zk_tls
  read -r -a ports <<<"$(free_ports 3)"
  db_port="${ports[0]}" zk_plain="${ports[1]}" zk_tls="${ports[2]}"
  printf 'DB_PORT=%s\nZK_PLAIN_PORT=%s\nZK_TLS_PORT=%s\n' "$db_port" "$zk_plain" "$zk_tls" \
    >"$dir/ports"

  local db_user="qeltest" db_pass zk_user zk_pass
  db_pass="$(random_alnum 24)"
  zk_user="$(random_alnum 7)"
  zk_pass="$(random_alnum 8)"

  make_certs "$dir"
  write_zk_config "$dir" "$zk_plain" "$zk_tls"
  # ZooKeeper's JVM takes longest: start it first and meanwhile bring up the others.
  start_zookeeper "$dir" "$zk_plain" "$zk_tls" &
  local zk_waiter=$!
  start_kafka "$dir"
  start_mariadb "$dir" "$db_port" "$db_user" "$db_pass"
  wait "$zk_waiter" || die "ZooKeeper failed to start (see above)"

  local env="$dir/servers.env"
  # It holds the servers' passwords: readable by its owner only.
  (umask 077 && : >"$env.tmp")
  {
    echo "# Test servers started by scripts/test-servers.sh; source this file."
    printf 'export QEL_TEST_DB_URI=%q\n' "127.0.0.1:$db_port"
    printf 'export QEL_TEST_DB_USER=%q\n' "$db_user"
    printf 'export QEL_TEST_DB_PASS=%q\n' "$db_pass"
    printf 'export QEL_TEST_ZK_URI=%q\n' "localhost:$zk_tls"
    printf 'export QEL_TEST_ZK_PLAIN_URI=%q\n' "127.0.0.1:$zk_plain"
    printf 'export QEL_TEST_ETC_DIR=%q\n' "$dir/etc"
    printf 'export QEL_TEST_BAD_ETC_DIR=%q\n' "$dir/bad-etc"
    printf 'export QEL_TEST_CA_DIR=%q\n' "$dir/ca"
    printf 'export QEL_TEST_ZK_DIGEST_USER=%q\n' "$zk_user"
    printf 'export QEL_TEST_ZK_DIGEST_PASSWORD=%q\n' "$zk_pass"
    printf 'export QEL_TEST_KAFKA_BROKERS=%q\n' "$(head -n1 "$dir/kafka/bootstrap")"
    printf 'export QEL_TEST_RUN_DIR=%q\n' "$dir"
    printf 'export QEL_TEST_SERVERS_SCRIPT=%q\n' "$self"
  } >"$env.tmp"
  mv "$env.tmp" "$env"
  trap - EXIT
  log "servers up: MariaDB 127.0.0.1:$db_port, ZooKeeper 127.0.0.1:$zk_plain (plain)" \
    "localhost:$zk_tls (TLS), Kafka $(head -n1 "$dir/kafka/bootstrap"); source $env"
}

cmd_restart_zookeeper() {
  local dir="$1"
  [[ -f "$dir/ports" && -f "$dir/zookeeper/conf/zoo.cfg" ]] \
    || die "no server set in $dir (run: $0 start $dir)"
  local ZK_PLAIN_PORT ZK_TLS_PORT
  # shellcheck disable=SC1091
  source "$dir/ports"
  stop_zookeeper "$dir"
  start_zookeeper "$dir" "$ZK_PLAIN_PORT" "$ZK_TLS_PORT"
  log "ZooKeeper restarted on 127.0.0.1:$ZK_PLAIN_PORT (plain) and localhost:$ZK_TLS_PORT (TLS)"
}

cmd_stop_zookeeper() {
  local dir="$1"
  [[ -f "$dir/zookeeper/conf/zoo.cfg" ]] || die "no server set in $dir (run: $0 start $dir)"
  stop_zookeeper "$dir"
  log "ZooKeeper stopped"
}

# The broker's port: the one of its bootstrap list, kept in servers.env.
kafka_port() {
  local env="$1/servers.env" brokers
  [[ -f "$env" ]] || die "no server set in $1 (run: $0 start $1)"
  # shellcheck disable=SC1090
  brokers="$(. "$env" && echo "$QEL_TEST_KAFKA_BROKERS")"
  [[ "$brokers" == 127.0.0.1:* ]] || die "no Kafka broker address in $env"
  echo "${brokers#127.0.0.1:}"
}

cmd_stop_kafka() {
  local dir="$1"
  kafka_port "$dir" >/dev/null
  stop_kafka "$dir"
  log "Kafka broker stopped"
}

cmd_start_kafka() {
  local dir="$1" port
  port="$(kafka_port "$dir")"
  stop_kafka "$dir"
  start_kafka "$dir" "$port"
  log "Kafka broker started on 127.0.0.1:$port"
}

cmd_stop_mariadb() {
  local dir="$1"
  [[ -d "$dir/mariadb/data" ]] || die "no server set in $dir (run: $0 start $dir)"
  stop_mariadb "$dir"
  log "MariaDB stopped"
}

cmd_restart_mariadb() {
  local dir="$1"
  [[ -f "$dir/ports" && -f "$dir/servers.env" && -d "$dir/mariadb/data" ]] \
    || die "no server set in $dir (run: $0 start $dir)"
  local DB_PORT QEL_TEST_DB_USER QEL_TEST_DB_PASS
  # shellcheck disable=SC1091
  source "$dir/ports"
  # The account's name and password: the ones the tests already hold.
  QEL_TEST_DB_USER="$(. "$dir/servers.env" && echo "$QEL_TEST_DB_USER")"
  QEL_TEST_DB_PASS="$(. "$dir/servers.env" && echo "$QEL_TEST_DB_PASS")"
  stop_mariadb "$dir"
  start_mariadb "$dir" "$DB_PORT" "$QEL_TEST_DB_USER" "$QEL_TEST_DB_PASS"
  log "MariaDB restarted on 127.0.0.1:$DB_PORT"
}

cmd_status() {
  local dir="$1" rc=0 name f
  for name in mariadb/mysqld.pid zookeeper/zookeeper.pid kafka/kafka.pid; do
    f="$dir/$name"
    if alive "$(read_pid "$f")"; then
      echo "${name%%/*}: running (pid $(read_pid "$f"))"
    else
      echo "${name%%/*}: stopped"
      rc=1
    fi
  done
  return $rc
}

main() {
  (($# == 2)) || usage
  if [[ "$1" == free-ports ]]; then
    [[ "$2" =~ ^[1-9][0-9]*$ ]] || usage
    free_ports "$2"
    return
  fi
  dir="$2"
  [[ "$dir" == /* ]] || dir="$PWD/$dir"
  dir="${dir%/}"
  [[ -n "$dir" && "$dir" != / ]] || die "refusing to use / as the run directory"
  case "$1" in
    start) cmd_start "$dir" ;;
    stop) cmd_stop "$dir" ;;
    restart-mariadb | start-mariadb) cmd_restart_mariadb "$dir" ;;
    stop-mariadb) cmd_stop_mariadb "$dir" ;;
    restart-zookeeper | start-zookeeper) cmd_restart_zookeeper "$dir" ;;
    stop-zookeeper) cmd_stop_zookeeper "$dir" ;;
    start-kafka | restart-kafka) cmd_start_kafka "$dir" ;;
    stop-kafka) cmd_stop_kafka "$dir" ;;
    status) cmd_status "$dir" ;;
    *) usage ;;
  esac
}

# Read whole before running, so an edit of the file during a run does not disturb it.
main "$@"
exit
