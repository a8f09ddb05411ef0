#!/usr/bin/env bash
# Installs the Debian packages that building and running runfold need: the
# compiler and build tools, and the libraries every target of the tree links
# (the whole tree is configured, so the hardware layer's Xilinx runtime
# headers are among them). What only the tests, benchmarks and fuzz tier
# need is installed by scripts/install-test-deps.sh.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
here=$(dirname "$0")
PKGS=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libboost-program-options-dev libboost-filesystem-dev
  libboost-thread-dev libboost-system-dev
  zlib1g-dev libisal-dev libdeflate-dev libssl-dev libzstd-dev libxxhash-dev
  libcurl4-openssl-dev libjsoncpp-dev uuid-dev libabsl-dev libxrt-dev
)
bash "$here/apt-install.sh" "${PKGS[@]}"
