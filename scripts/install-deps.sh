#!/usr/bin/env bash
# Installs every Debian package the collector needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
if [[ "${1:-}" == -h || "${1:-}" == --help ]]; then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  exit 0
fi
if (($#)); then
  echo "install-deps.sh: unknown argument $1 (--help for usage)" >&2
  exit 2
fi
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libboost-dev libcurl4-openssl-dev libsimdjson-dev libfmt-dev libssl-dev
  libmariadb-dev unixodbc-dev tdsodbc odbc-mariadb
  librdkafka-dev libzookeeper-mt-dev libgoogle-perftools-dev libsystemd-dev
  # tests and benchmarks, format and lint checks
  libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy-15
  # the fuzzers: clang 15, its libFuzzer and sanitizer runtimes, and llvm-symbolizer-15
  clang-15 libclang-common-15-dev llvm-15
  # local servers and tools the tests and the local stack use
  mariadb-server mariadb-client zookeeper default-jre-headless openssl curl kcat wrk nginx-light
  procps iproute2
  # the Debian package: its checks, unit verification, the service user its scripts create
  lintian systemd adduser
  # zone data: the schedule arithmetic is tested in zones with daylight-saving changes
  tzdata
  # the REST API reference's check (scripts/check-openapi.sh): JSON::Validator and the
  # OpenAPI 3.0 schema it validates against, offline
  libjson-validator-perl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Debian starts packaged servers on install where it can; the tests start their own.
for svc in mariadb zookeeper nginx; do
  if command -v systemctl >/dev/null && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done
