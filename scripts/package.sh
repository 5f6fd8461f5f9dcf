#!/usr/bin/env bash
# Builds the Debian package of the collector, and checks it end to end:
#
#   scripts/package.sh [--build-dir DIR] [--output DIR] [--version VERSION] [--check]
#   scripts/package.sh --check-only DEB
#
# The package (qel-collector_VERSION_ARCH.deb, in --output, default <build dir>/package):
#   /usr/sbin/qel-collector                      the binary of the build dir, stripped
#   /usr/sbin/qelctl                             the operator's command line, stripped
#   /lib/systemd/system/qel-collector.service    Type=notify, hardened (packaging/)
#   /etc/default/qel-collector                   the settings, a conffile, mode 0600
#   /usr/share/man/man8/{qel-collector,qelctl}.8.gz, /usr/share/doc/qel-collector/
# Its scripts create the user qel-collector, /etc/opt/kerrow/qel (root:qel-collector 0750) and
# the working directory /var/opt/kerrow/qel (qel-collector 0750, .creds/ 0700); a purge removes
# them again (the configuration directory only when empty). The unit is not enabled on a first
# install. The binary lives under /usr/sbin, not /opt: dpkg owns it, and Debian keeps the files
# of its packages out of /opt, which is for software installed by other means.
#
# The binaries are built first (ninja qel-collector qelctl, configured as RelWithDebInfo when DIR
# has no build yet); the build dir defaults to QEL_BUILD_DIR or <repo>/build. VERSION defaults to
# 0~git<commit time>.<commit>. The path of the package is the last line of the output.
#
# --check, after the build (or --check-only on a given package), as root (sudo is used
# otherwise), on a machine where the package is not installed and port 8080 is free:
#   1. lintian, failing on errors (warnings are shown);
#   2. dpkg -i, then the modes and owners of what the package and its scripts made, and
#      systemd-analyze verify on the installed unit (works without a running systemd);
#   3. its own MariaDB, ZooKeeper (TLS) and Kafka (scripts/test-servers.sh; the Kafka broker
#      tool is built in the build dir), the test certificates and a fresh key pair put where
#      the package expects them, then /usr/sbin/qel-collector run as the unit runs it (its
#      user, working directory, /etc/default/qel-collector plus the servers' settings) until
#      the REST server answers, the profiling server checked to listen on loopback only,
#      SIGTERM, exit status 0 and no fatal record;
#   4. dpkg --purge, and nothing of the package left (files, directories, user, group).
#
# Settings (environment): QEL_BUILD_DIR, QEL_JOBS (default 2), QEL_PKG_MAINTAINER (the
# Maintainer field), QEL_KEEP_SERVERS_DIR=1 (keep the check's server logs after a success).
if [[ " $* " == *" -h "* || " $* " == *" --help "* ]]; then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  exit 0
fi
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QEL_BUILD_DIR:-$repo/build}"
output=""
version=""
check=0
deb=""
while (($#)); do
  case "$1" in
    --build-dir) build="$(realpath -m "${2:?--build-dir needs a directory}")"; shift ;;
    --output) output="$(realpath -m "${2:?--output needs a directory}")"; shift ;;
    --version) version="${2:?--version needs a version}"; shift ;;
    --check) check=1 ;;
    --check-only) check=1; deb="$(realpath "${2:?--check-only needs a .deb}")"; shift ;;
    *) echo "package.sh: unknown argument $1 (--help for usage)" >&2; exit 2 ;;
  esac
  shift
done
output="${output:-$build/package}"
jobs="${QEL_JOBS:-2}"
pkg=qel-collector
unit=qel-collector.service

say() { printf '\n==== package: %s\n' "$*"; }
die() {
  echo "package.sh: $*" >&2
  exit 1
}

# ---------------------------------------------------------------- the package
build_package() {
  say "build $build: qel-collector, qelctl"
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQEL_BUILD_BENCHMARKS=OFF >/dev/null
  fi
  ninja -C "$build" -j"$jobs" qel-collector qelctl
  local binary="$build/src/qel-collector"
  [[ -x "$binary" ]] || binary="$(find "$build" -type f -name qel-collector -perm -u+x | head -n1)"
  [[ -x "$binary" ]] || die "no qel-collector binary in $build"
  local qelctl="$build/tools/qelctl/qelctl"
  [[ -x "$qelctl" ]] || die "no qelctl binary in $build"

  if [[ -z "$version" ]]; then
    version="0~git$(TZ=UTC git -C "$repo" log -1 --date=format-local:%Y%m%d.%H%M%S --format=%cd).$(
      git -C "$repo" rev-parse --short=10 HEAD)"
  fi
  local arch
  arch="$(dpkg --print-architecture)"

  stage="$(mktemp -d /tmp/qel-package.XXXXXX)"
  trap 'rm -rf "$stage"' EXIT
  local root="$stage/root" doc="$stage/root/usr/share/doc/$pkg"
  umask 022
  install -d "$root/DEBIAN" "$root/usr/sbin" "$root/lib/systemd/system" "$root/etc/default" \
    "$root/usr/share/man/man8" "$doc"

  # Stripped: the debug information stays in the build dir. The dynamic symbol table stays,
  # so the profiling server's symbol endpoint still names the binary's own functions.
  install -m 0755 "$binary" "$root/usr/sbin/qel-collector"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note \
    "$root/usr/sbin/qel-collector"
  install -m 0755 "$qelctl" "$root/usr/sbin/qelctl"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/sbin/qelctl"
  install -m 0644 "$repo/packaging/$unit" "$root/lib/systemd/system/$unit"
  # The settings can hold passwords: root only (systemd reads it as root).
  install -m 0600 "$repo/packaging/qel-collector.default" "$root/etc/default/qel-collector"
  install -m 0644 "$repo/packaging/copyright" "$doc/copyright"
  gzip -9n <"$repo/packaging/qel-collector.8" >"$root/usr/share/man/man8/qel-collector.8.gz"
  gzip -9n <"$repo/packaging/qelctl.8" >"$root/usr/share/man/man8/qelctl.8.gz"
  chmod 0644 "$root/usr/share/man/man8/qel-collector.8.gz" "$root/usr/share/man/man8/qelctl.8.gz"
  {
    printf '%s (%s) unstable; urgency=medium\n\n' "$pkg" "$version"
    printf '  * Built from commit %s.\n\n' "$(git -C "$repo" rev-parse HEAD)"
    printf ' -- %s  %s\n' "${QEL_PKG_MAINTAINER:-QEL Collector Maintainers <qel-collector@kerrow.com>}" \
      "$(git -C "$repo" log -1 --format=%cD)"
  } | gzip -9n >"$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz"
  # /usr/share/lintian/overrides: lintian reads the package's own explanations there.
  if [[ -s "$repo/packaging/lintian-overrides" ]]; then
    install -d "$root/usr/share/lintian/overrides"
    install -m 0644 "$repo/packaging/lintian-overrides" "$root/usr/share/lintian/overrides/$pkg"
  fi

  for script in postinst prerm postrm; do
    install -m 0755 "$repo/packaging/$script" "$root/DEBIAN/$script"
  done
  echo /etc/default/qel-collector >"$root/DEBIAN/conffiles"

  # The shared libraries' packages, from the binary's NEEDED entries and their symbol files.
  local shlibs
  mkdir -p "$stage/src/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$pkg" "$pkg" >"$stage/src/debian/control"
  shlibs="$(cd "$stage/src" && dpkg-shlibdeps -O "$root/usr/sbin/qel-collector" \
    "$root/usr/sbin/qelctl" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')"
  [[ -n "$shlibs" ]] || die "dpkg-shlibdeps found no dependencies"
  local size
  size="$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
  sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@INSTALLED_SIZE@|$size|" \
    -e "s|@SHLIBS_DEPENDS@|$shlibs|" \
    -e "s|@MAINTAINER@|${QEL_PKG_MAINTAINER:-QEL Collector Maintainers <qel-collector@kerrow.com>}|" \
    "$repo/packaging/control.in" >"$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

  mkdir -p "$output"
  deb="$output/${pkg}_${version}_${arch}.deb"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  say "built $deb"
  dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
  dpkg-deb --contents "$deb"
  rm -rf "$stage"
  trap - EXIT
}

# ---------------------------------------------------------------- the check
servers=""
collector_pid=""
placed=()  # files the check put in the package's directories, removed before the purge
cleanup() {
  if [[ -n "$collector_pid" ]]; then
    kill -KILL "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
  fi
  if ((${#placed[@]})); then rm -rf "${placed[@]}"; fi
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed; then
    dpkg --purge "$pkg" >/dev/null 2>&1 || true
  fi
  if [[ -n "$servers" ]]; then
    "$repo/scripts/test-servers.sh" stop "$servers" >/dev/null 2>&1 || true
    if [[ "${check_ok:-0}" == 1 && "${QEL_KEEP_SERVERS_DIR:-}" != 1 ]]; then
      rm -rf "$servers"
    else
      echo "package.sh: the check's files are kept in $servers"
    fi
  fi
}

# expect_stat PATH OWNER:GROUP MODE
expect_stat() {
  local got
  got="$(stat -c '%U:%G %a' "$1" 2>/dev/null || echo missing)"
  [[ "$got" == "$2 $3" ]] || die "$1: $got, expected $2 $3"
}

# The unit's value of KEY (the first one).
unit_value() { sed -n "s/^$1=//p" "/lib/systemd/system/$unit" | head -n1; }

check_package() {
  [[ "$(id -u)" == 0 ]] || die "--check needs root (dpkg -i)"
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed; then
    die "$pkg is installed already; the check installs and purges it"
  fi
  [[ ! -e /etc/opt/kerrow/qel && ! -e /var/opt/kerrow/qel ]] ||
    die "/etc/opt/kerrow/qel or /var/opt/kerrow/qel exists; the check would change a site's files"
  ! getent passwd "$pkg" >/dev/null || die "the user $pkg exists already"
  if ss -ltnH 'sport = :8080' | grep -q .; then
    die "port 8080 is in use; the collector's REST port is fixed"
  fi
  trap cleanup EXIT

  say "lintian $deb"
  # --fail-on error: warnings are shown, errors fail the check.
  lintian --fail-on error --info --display-level '>=warning' "$deb"

  say "dpkg -i"
  dpkg -i "$deb"
  expect_stat /usr/sbin/qel-collector root:root 755
  expect_stat /etc/default/qel-collector root:root 600
  expect_stat /etc/opt/kerrow/qel root:$pkg 750
  expect_stat /etc/opt/kerrow/qel/certs/rootCAs root:$pkg 750
  expect_stat /var/opt/kerrow/qel $pkg:$pkg 750
  expect_stat /var/opt/kerrow/qel/.creds $pkg:$pkg 700
  [[ "$(getent passwd $pkg | cut -d: -f7)" == /usr/sbin/nologin ]] || die "$pkg has a login shell"

  /usr/sbin/qelctl --help >/dev/null || die "the installed qelctl does not run"
  say "systemd-analyze verify"
  local verify
  verify="$(systemd-analyze verify "/lib/systemd/system/$unit" 2>&1)" || {
    echo "$verify"
    die "systemd-analyze verify failed"
  }
  # Problems of the unit itself are printed with its name even when the exit status is 0.
  if grep -F "$unit" <<<"$verify"; then die "systemd-analyze verify found problems"; fi
  echo "no findings"

  say "servers"
  ninja -C "$build" -j"$jobs" kafka-broker
  servers="$(mktemp -d /tmp/qel-package-check.XXXXXX)"
  QEL_BUILD_DIR="$build" "$repo/scripts/test-servers.sh" start "$servers"
  # shellcheck disable=SC1091
  source "$servers/servers.env"

  say "site files"
  local user group work etc=/etc/opt/kerrow/qel
  user="$(unit_value User)"
  group="$(unit_value Group)"
  work="$(unit_value WorkingDirectory)"
  placed+=("$etc/certs/servercert.pem" "$etc/certs/serverkey.pem" "$etc/certs/rootCAs/SSCert.pem"
    "$etc/certs/eprivatekey.pem" "$etc/certs/epublickey.pem" "$work/.creds/.encQELKey")
  install -m 0640 -g "$group" "$QEL_TEST_ETC_DIR/certs/servercert.pem" "$etc/certs/"
  install -m 0640 -g "$group" "$QEL_TEST_ETC_DIR/certs/serverkey.pem" "$etc/certs/"
  install -m 0640 -g "$group" "$QEL_TEST_ETC_DIR/certs/rootCAs/SSCert.pem" "$etc/certs/rootCAs/"
  bash "$repo/scripts/make-keys.sh" "$etc" "$work"
  chgrp "$group" "$etc/certs/eprivatekey.pem" "$etc/certs/epublickey.pem"
  chmod 0640 "$etc/certs/eprivatekey.pem" "$etc/certs/epublickey.pem"
  chown "$user:$group" "$work/.creds/.encQELKey"
  chmod 0600 "$work/.creds/.encQELKey"

  say "run /usr/sbin/qel-collector as $user in $work"
  local env=() debug_port="" log="$servers/collector.log"
  # A free port for the profiling server, which might otherwise meet another instance on 6060;
  # below the ephemeral range, so no outgoing connection takes it before the collector binds it.
  read -r debug_port < <(bash "$repo/scripts/test-servers.sh" free-ports 1)
  [[ -n "$debug_port" ]] || die "no free port for the profiling server"
  # The unit's environment file, as systemd reads it: NAME=value lines, comments skipped.
  while IFS= read -r line; do
    [[ "$line" =~ ^[A-Z_][A-Z0-9_]*= ]] && env+=("$line")
  done </etc/default/qel-collector
  env+=("ZK_URI=$QEL_TEST_ZK_URI" "ZK_DIGEST_USER=$QEL_TEST_ZK_DIGEST_USER"
    "ZK_DIGEST_PASSWORD=$QEL_TEST_ZK_DIGEST_PASSWORD" "DB_URI=$QEL_TEST_DB_URI"
    "DB_USER=$QEL_TEST_DB_USER" "DB_PASS=$QEL_TEST_DB_PASS" "KAFKA_URI=$QEL_TEST_KAFKA_BROKERS"
    "KAFKA_SECURE_MODE=no" "QEL_DEBUG_PORT=$debug_port" "PATH=/usr/sbin:/usr/bin:/sbin:/bin")
  (
    cd "$work"
    umask 077
    exec setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs \
      env -i "${env[@]}" /usr/sbin/qel-collector
  ) >"$log" 2>&1 &
  collector_pid=$!

  local deadline=$((SECONDS + 60)) code=""
  while ((SECONDS < deadline)); do
    code="$(curl -s -o /dev/null -w '%{http_code}' -X POST \
      http://127.0.0.1:8080/api/v2/collector/isalive || true)"
    [[ "$code" == 200 ]] && break
    kill -0 "$collector_pid" 2>/dev/null || break
    sleep 0.2
  done
  if [[ "$code" != 200 ]]; then
    tail -n 20 "$log"
    die "the installed collector did not serve (health route: ${code:-no answer})"
  fi
  # The answer must come from this process, not from another collector that took the port.
  ss -ltnpH 'sport = :8080' | grep -q "pid=$collector_pid," ||
    die "port 8080 is served by another process: $(ss -ltnpH 'sport = :8080')"
  echo "serving: POST /api/v2/collector/isalive -> 200"
  local listeners
  listeners="$(ss -ltnH "sport = :$debug_port" | awk '{print $4}')"
  [[ "$listeners" == "127.0.0.1:$debug_port" ]] ||
    die "the profiling server listens on '${listeners:-nothing}', expected 127.0.0.1:$debug_port"
  echo "profiling server: $listeners"

  kill -TERM "$collector_pid"
  local rc=0
  wait "$collector_pid" || rc=$?
  collector_pid=""
  if ((rc != 0)); then
    tail -n 20 "$log"
    die "exit status $rc after SIGTERM"
  fi
  # The level comes from ZooKeeper's "loglevel" node, absent here: only errors are written,
  # so the orderly stop shows as status 0 with no fatal record.
  if grep -E '^level="(fatal|panic)"' "$log"; then die "a fatal record after SIGTERM"; fi
  echo "stopped: exit status 0, no fatal record"

  say "dpkg --purge"
  rm -rf "${placed[@]}"
  placed=()
  dpkg --purge "$pkg"
  local left=()
  for p in /usr/sbin/qel-collector "/lib/systemd/system/$unit" /etc/default/qel-collector \
    /etc/opt/kerrow /var/opt/kerrow "/usr/share/doc/$pkg"; do
    [[ -e "$p" ]] && left+=("$p")
  done
  getent passwd "$pkg" >/dev/null && left+=("user $pkg")
  getent group "$pkg" >/dev/null && left+=("group $pkg")
  ((${#left[@]} == 0)) || die "left after the purge: ${left[*]}"
  echo "nothing left"
  check_ok=1
}

if [[ -z "$deb" ]]; then
  build_package
fi
if ((check)); then
  if [[ "$(id -u)" != 0 ]]; then
    command -v sudo >/dev/null || die "--check needs root"
    exec sudo --preserve-env=QEL_JOBS,QEL_KEEP_SERVERS_DIR,CCACHE_DIR,CCACHE_BASEDIR \
      "$repo/scripts/package.sh" --build-dir "$build" --check-only "$deb"
  fi
  check_package
  say "check passed"
fi
echo "$deb"
