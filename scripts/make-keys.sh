#!/usr/bin/env bash
# Makes the key material the collector reads at start-up, for a local stack or a test:
#
#   scripts/make-keys.sh ETC_DIR WORK_DIR [QEL_KEY_OUT]
#
# - ETC_DIR/certs/eprivatekey.pem and epublickey.pem: the server's RSA key pair in PKCS #1
#   form (kept when already there);
# - WORK_DIR/.creds/.encQELKey: a fresh 256-bit QEL key wrapped for that pair with RSA-OAEP
#   (SHA-256 for hash and mask), the collector's fallback when ZooKeeper holds no key;
# - QEL_KEY_OUT (optional): the raw QEL key, for tests that sign tokens with it. Throwaway
#   material only: a real deployment's QEL key is never written in the clear.
if [[ "${1:-}" == -h || "${1:-}" == --help ]]; then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  exit 0
fi
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 ETC_DIR WORK_DIR [QEL_KEY_OUT]" >&2
  exit 2
fi
etc="$1" work="$2" key_out="${3:-}"
mkdir -p "$etc/certs" "$work/.creds"
umask 077
if [[ ! -s "$etc/certs/eprivatekey.pem" ]]; then
  openssl genrsa -traditional -out "$etc/certs/eprivatekey.pem" 2048 2>/dev/null
  openssl rsa -in "$etc/certs/eprivatekey.pem" -RSAPublicKey_out \
    -out "$etc/certs/epublickey.pem" 2>/dev/null
fi
qel_key="$(mktemp)"
trap 'rm -f "$qel_key"' EXIT
head -c 32 /dev/urandom >"$qel_key"
openssl pkeyutl -encrypt -inkey "$etc/certs/eprivatekey.pem" -pkeyopt rsa_padding_mode:oaep \
  -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 \
  -in "$qel_key" -out "$work/.creds/.encQELKey"
[[ -z "$key_out" ]] || cp "$qel_key" "$key_out"
