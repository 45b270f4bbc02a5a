#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi

# Skip the slow index refresh when everything is already installed.
PKGS=(
  build-essential cmake ninja-build g++ g++-multilib pkg-config git
  libyaml-cpp-dev libmariadb-dev libfmt-dev uuid-dev libmd-dev
  libsystemd-dev prometheus-cpp-dev prometheus
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  clang-16 libclang-rt-16-dev
  mariadb-server mariadb-client galera-4 galera-arbitrator-4 rsync
  iproute2 util-linux procps python3 file systemd
  scdoc lintian groff-base dpkg-dev systemd-container debootstrap
  libpcap-dev libtins-dev tcpdump chromium
  libssl-dev openssl stunnel4 socat
  keepalived pacemaker pacemaker-cli-utils nftables iputils-arping
  libfmt-dev:i386 uuid-dev:i386 libmd-dev:i386 libgtest-dev:i386 libgmock-dev:i386
  libyaml-cpp0.7:i386 libstdc++-12-dev:i386 libc6-dev:i386
  libsystemd-dev:i386 libprometheus-cpp-core1.0:i386 libprometheus-cpp-pull1.0:i386
  libssl-dev:i386
)
missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
