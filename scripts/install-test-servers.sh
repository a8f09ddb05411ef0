#!/usr/bin/env bash
# Installs the npm packages the tests start as real servers: s3rver, an
# S3-compatible object store, pinned to one version. They go into
# $RUNFOLD_TEST_TOOLS (default ~/.cache/runfold/test-tools), where the tests
# look for them. Safe to run again: an installed pinned version is kept.
set -euo pipefail
S3RVER_VERSION=3.7.1
tools=${RUNFOLD_TEST_TOOLS:-$HOME/.cache/runfold/test-tools}
mkdir -p "$tools"
installed=$(node -p "require('$tools/node_modules/s3rver/package.json').version" 2>/dev/null || true)
if [ "$installed" != "$S3RVER_VERSION" ]; then
  npm install --prefix "$tools" --no-audit --no-fund --no-save --silent "s3rver@$S3RVER_VERSION"
fi
# The blob storage emulator of the Azure tests, at the version its own
# install script pins (into its own cache folder, where the tests look).
bash "$(dirname "$0")/../tests/support/azurite/install.sh" >/dev/null
