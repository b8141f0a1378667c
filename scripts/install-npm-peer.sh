#!/bin/sh
# Installs an npm package that the tests talk to into a folder of its own,
# once, without running any install script of the package. The build trees
# of a checkout share the folder; the lock keeps two builds at once from
# installing into it together; a registry that fails a request now and then
# is asked again.
# Usage: install-npm-peer.sh <folder> <package@version>
set -eu
prefix=$1
package=$2
mkdir -p "$prefix"
exec 9>"$prefix.lock"
flock 9
if [ ! -e "$prefix/installed" ]; then
  npm install --prefix "$prefix" --ignore-scripts --no-audit --no-fund --fetch-retries=5 --loglevel=error "$package"
  touch "$prefix/installed"
fi
