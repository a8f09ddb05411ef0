#!/usr/bin/env bash
# Installs the blob storage emulator the Azure tests start, at a pinned
# version, into a cache folder outside the source tree (safe to run again)
# and prints the path of its start script. With RUNFOLD_AZURITE_CHECK_ONLY
# set it installs nothing and prints the path only when it is installed.
set -euo pipefail
VERSION=3.34.0
PREFIX="${RUNFOLD_AZURITE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/runfold/azurite-$VERSION}"
BIN="$PREFIX/node_modules/.bin/azurite-blob"
if [ ! -x "$BIN" ]; then
  if [ -n "${RUNFOLD_AZURITE_CHECK_ONLY:-}" ]; then exit 1; fi
  mkdir -p "$PREFIX"
  npm install --prefix "$PREFIX" --no-audit --no-fund --loglevel=error "azurite@$VERSION" >&2
fi
echo "$BIN"
