#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake ninja-build pkg-config git mold
  clang clang-14 libclang-rt-14-dev
  libboost-dev libboost-program-options-dev libboost-filesystem-dev
  libboost-thread-dev libboost-system-dev
  zlib1g-dev libisal-dev libdeflate-dev libssl-dev libzstd-dev libxxhash-dev
  libcurl4-openssl-dev libjsoncpp-dev uuid-dev libabsl-dev libxrt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  gdb elfutils pigz python3 xxd
  seqkit
  nginx-light tinyproxy curl openssl
)
export DEBIAN_FRONTEND=noninteractive
missing=()
# Node.js and npm run the S3 and Azure test servers (scripts/install-test-servers.sh);
# a machine with its own Node.js build (npm bundled) keeps it.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
