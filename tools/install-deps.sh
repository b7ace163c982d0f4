#!/usr/bin/env bash
# Installs the Debian packages the build needs, with --tests also the test peers, with --bench also
# the benchmarks' peers. Idempotent:
# only missing packages are fetched.
set -euo pipefail

packages=(build-essential cmake ninja-build ccache python3 pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev zlib1g-dev libexpat1-dev libldap-dev nlohmann-json3-dev libtomlplusplus-dev
  libmodbus-dev libmdnsd-dev)
if [[ "${1:-}" == "--tests" || "${1:-}" == "--bench" ]]; then
  packages+=(chrony clang lld libclang-rt-14-dev clang-format git python3-pymodbus python3-pyftpdlib python3-pandas python3-iapws python3-aiosmtpd lftp slapd ldap-utils tshark socat mbpoll
    chromium chromium-driver python3-selenium testssl.sh dnsmasq-base python3-zeroconf)
fi

if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
