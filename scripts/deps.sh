#!/usr/bin/env bash
# Installs what the build and the demo need (Debian packages); with --tests, also the
# test tools and the independent peers the tests talk to (and the npm test peer).
# Idempotent and quick when everything is already there.
#
# The peers include servers (sshd, nginx, squid, tinyproxy, lighttpd, dante): the
# tests start their own on free loopback ports, so the packages' own services are kept
# from starting while they are installed (a machine with systemd would otherwise start
# sshd on port 22 and nginx on port 80, which nobody asked for), and the services this
# run brought in are disabled afterwards, so they do not start at the next boot either.
# A service that was on the machine before keeps its state.
set -euo pipefail
cd "$(dirname "$0")/.."

WITH_TESTS=0
for arg in "$@"; do
  case "$arg" in
    --tests) WITH_TESTS=1 ;;
    *) echo "deps.sh: unknown option $arg (known: --tests)" >&2; exit 2 ;;
  esac
done

# The module's Release build (CMake, Ninja, a C++ compiler, Python's headers), its pip
# install in a virtual environment, and the demo (the interpreter, which runs the
# bundled test server too).
BUILD_PACKAGES=(build-essential cmake ninja-build python3 python3-dev
                python3-setuptools python3-pip python3-venv python3-wheel binutils)

TEST_PACKAGES=(
  pkg-config git clang-format
  # the fuzz targets: Clang with its libFuzzer and sanitizer run-times
  clang libclang-rt-dev
  # the linker of the test script's trees and the fuzz targets (quicker than the default)
  lld
  libgtest-dev libgmock-dev
  python3-pytest
  # runs the Python test files side by side
  python3-pytest-xdist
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
  # a TLS peer with its own code, for the suites, groups and signatures the host's policy refuses
  botan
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

# The services of those peers: systemd units NAME.service (ssh also has ssh.socket) and
# System V scripts /etc/init.d/NAME.
PEER_SERVICES=(ssh nginx lighttpd squid tinyproxy danted)

unit_present() {
  local d
  for d in /lib/systemd/system /usr/lib/systemd/system /etc/systemd/system; do
    [ -e "$d/$1" ] && return 0
  done
  return 1
}

service_present() {
  unit_present "$1.service" || [ -e "/etc/init.d/$1" ]
}

# Disables a service at boot. systemctl does it with or without a running systemd
# (it removes the unit's links, and through systemd-sysv-install the System V
# script's); without systemctl, update-rc.d disables the System V script.
disable_service() {
  local name=$1 unit
  if command -v systemctl >/dev/null 2>&1; then
    for unit in "$name.service" "$name.socket"; do
      if unit_present "$unit"; then
        systemctl disable --quiet "$unit" >/dev/null 2>&1 || true
      fi
    done
  elif [ -e "/etc/init.d/$name" ] && command -v update-rc.d >/dev/null 2>&1; then
    update-rc.d "$name" disable >/dev/null 2>&1 || true
  fi
}

PACKAGES=("${BUILD_PACKAGES[@]}")
if [ "$WITH_TESTS" = 1 ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

# Installed means unpacked and configured: a package removed with its configuration
# files left is still known to dpkg, and `dpkg -s` succeeds for it.
installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}
missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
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
  services_before=()
  for s in "${PEER_SERVICES[@]}"; do
    service_present "$s" && services_before+=("$s")
  done
  # invoke-rc.d and deb-systemd-invoke ask /usr/sbin/policy-rc.d before they start a
  # service; 101 means "not allowed". A policy already there is put back afterwards.
  POLICY=/usr/sbin/policy-rc.d
  SAVED_POLICY=""
  if [ -e "$POLICY" ]; then
    SAVED_POLICY=$(mktemp)
    cp -p "$POLICY" "$SAVED_POLICY"
  fi
  restore_policy() {
    if [ -n "$SAVED_POLICY" ]; then
      mv -f "$SAVED_POLICY" "$POLICY"
    else
      rm -f "$POLICY"
    fi
  }
  trap restore_policy EXIT
  printf '#!/bin/sh\n# set by tessaly scripts/deps.sh while it installs packages\nexit 101\n' >"$POLICY"
  chmod 755 "$POLICY"
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  restore_policy
  trap - EXIT
  for s in "${PEER_SERVICES[@]}"; do
    case " ${services_before[*]+"${services_before[*]}"} " in *" $s "*) continue ;; esac
    if service_present "$s"; then
      echo "deps: disabling the $s service at boot (installed here as a test peer)"
      disable_service "$s"
    fi
  done
fi

if [ "$WITH_TESTS" = 1 ] && [ -f tests/servers/package.json ] && [ ! -d tests/servers/node_modules ]; then
  (cd tests/servers && npm ci --no-audit --no-fund --loglevel=error)
fi
