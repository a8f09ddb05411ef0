#!/usr/bin/env bash
# Installs what the tests, the benchmarks and the fuzz tier need on top of
# scripts/install-deps.sh: the test framework and Google Benchmark, clang
# and its sanitizer runtime (fuzz and lock-annotation builds), mold (links
# the many test programs faster), the servers the tests start on 127.0.0.1
# (nginx, tinyproxy; Node.js and npm for the S3 and Azure storage emulators,
# installed by scripts/install-test-servers.sh), and the tools tests and
# benchmarks call (curl, openssl, gdb, eu-stack, pigz, seqkit, python3, xxd, time,
# git). Safe to run again.
set -euo pipefail
here=$(dirname "$0")
PKGS=(
  git mold clang clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  gdb elfutils pigz python3 xxd seqkit time
  nginx-light tinyproxy curl openssl
)
# A machine with its own Node.js build (npm bundled) keeps it.
if ! command -v npm >/dev/null 2>&1; then PKGS+=(nodejs npm); fi
bash "$here/apt-install.sh" "${PKGS[@]}"
bash "$here/install-test-servers.sh"
