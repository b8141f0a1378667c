#!/bin/sh
# Installs npm packages that the tests talk to into a folder of their own,
# once, without running any install script of the packages. The build trees
# of a checkout share the folder; the lock keeps two builds at once from
# installing into it together; a registry that fails a request now and then
# is asked again, and a failed install is tried again as a whole.
# Usage: install-npm-peer.sh <folder> [npm option...] <package@version>...
#        install-npm-peer.sh --pnpm-store <pnpm> <folder> <package@version>...
# The second form fills a pnpm store and metadata cache in <folder> (store/,
# cache/) with the packages as the public registry has them, so that pnpm
# can add them later with npm_config_offline=true and no network.
set -eu
pnpm=
if [ "$1" = --pnpm-store ]; then
  pnpm=$2
  shift 2
fi
prefix=$1
shift
mkdir -p "$prefix"
exec 9>"$prefix.lock"
flock 9

# set -e does not hold inside the retry loop's condition: each step is checked.
install() {
  if [ -z "$pnpm" ]; then
    npm install --prefix "$prefix" --ignore-scripts --no-audit --no-fund --fetch-retries=5 --loglevel=error "$@"
    return
  fi
  seed="$prefix/seed"
  rm -rf "$seed" && mkdir -p "$seed" || return 1
  printf '{"name":"seed","private":true}\n' > "$seed/package.json" || return 1
  printf 'nodeLinker: hoisted\nautoInstallPeers: false\n' > "$seed/pnpm-workspace.yaml" || return 1
  (cd "$seed" && npm_config_store_dir="$prefix/store" npm_config_cache_dir="$prefix/cache" \
    "$pnpm" add --ignore-scripts --fetch-retries=5 --loglevel=error --registry=https://registry.npmjs.org/ "$@") \
    || return 1
  rm -rf "$seed"
}

if [ ! -e "$prefix/installed" ]; then
  attempt=1
  until install "$@"; do
    [ "$attempt" -lt 3 ] || exit 1
    attempt=$((attempt + 1))
  done
  touch "$prefix/installed"
fi
