#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages, and the npm test
# peer). Idempotent and quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang-format
  # the fuzz targets: Clang with its libFuzzer and sanitizer run-times
  clang libclang-rt-dev
  # the linker of the test script's trees and the fuzz targets (quicker than the default)
  lld
  libgtest-dev libgmock-dev
  python3 python3-dev python3-pytest
  # runs the Python test files side by side
  python3-pytest-xdist
  # the module's pip install (setup.py) and its virtual-environment form
  python3-setuptools python3-pip python3-venv python3-wheel binutils
  zlib1g-dev
  # independent TDS clients used as test peers of our test server
  python3-tds python3-pymssql python3-pyodbc tdsodbc freetds-bin unixodbc
  # pytds's TLS (the TLS test server's peer)
  python3-openssl
  nodejs npm
  # oracles of the hash, MAC and cipher vectors and peers of the crypto benchmark
  openssl python3-pycryptodome python3-cryptography python3-nacl python3-bcrypt
  # an independent Argon2, oracle of the key-file derivation
  python3-argon2
  # the SSH names as OpenSSH prints them, and an independent SSH wire-format writer
  openssh-client python3-paramiko
  # SSH servers the SSH connection is tested against
  openssh-server dropbear-bin
  # PuTTY's key generator, writer of the version 2 and 3 key files we read
  putty-tools
  # proxies the TCP transport's handshakes are tested against, and clients of its
  # SOCKS server end
  dante-server microsocks tinyproxy squid curl python3-socks
  # a client of the TCP server thread
  socat
  # the TLS suite table's second peer (the codes OpenSSL 3 no longer lists)
  gnutls-bin
  # ip, which brings up loopback in the network namespace gnutls-serv is run in
  iproute2
  # other readers of the DER structures the certificate tests make
  python3-asn1crypto python3-pyasn1
  # an independent T-SQL lexer, oracle of the SQL Server lexer's token boundaries
  python3-sqlparse
  # an independent BSON encoder and decoder, oracle of the BSON reader and writer
  python3-bson
  # a strict HTTP/1.1 parser that reads back every request the HTTP client writes
  python3-h11
  # the server whose request counts show the HTTP client's pooled connections reused
  nginx-light
  # a server with HTTP Digest logins (mod_auth) that checks the client's answers
  lighttpd
  # the trust store's system bundle, listed beside openssl's reading of it
  ca-certificates
  # an independent one-time password generator, oracle of the TOTP tokens
  oathtool
  # a WebSocket server (beside npm ws) the WebSocket client is tested against
  python3-websockets
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  # nodejs/npm may come from outside Debian's packages on some images: a working
  # node on PATH is enough.
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
    filtered=()
    for p in "${missing[@]}"; do
      case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
    done
    missing=("${filtered[@]+"${filtered[@]}"}")
  fi
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f tests/servers/package.json ] && [ ! -d tests/servers/node_modules ]; then
  (cd tests/servers && npm ci --no-audit --no-fund --loglevel=error)
fi
