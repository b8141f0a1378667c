#!/usr/bin/env bash
# Installs the Codex CLI the catalog tests speak to into a folder of the build
# tree: the pinned version from the npm registry, each package checked against
# the hash in the lock file, no install scripts run. Does nothing when that
# lock file is already installed there.
set -euo pipefail

dest=${1:?usage: install-codex-cli.sh <folder>}
src="$(cd "$(dirname "$0")/.." && pwd)/tests/catalogs/codex_cli"

mkdir -p "$dest"
if [ -x "$dest/node_modules/.bin/codex" ] && cmp -s "$src/package-lock.json" "$dest/.installed-lock.json"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
npm ci --prefix "$dest" --ignore-scripts --no-audit --no-fund --loglevel=error
cp "$src/package-lock.json" "$dest/.installed-lock.json"
