#!/usr/bin/env bash
# Configures the project as if Node.js were missing: a default build must stop with a clear
# message, and only a build that asks for the placeholder page may go on without the front-end.
set -uo pipefail
cmake=$1 src=$2 dir=$3
rm -rf "$dir"
out=$("$cmake" -S "$src" -B "$dir/default" -G Ninja -DMORVANE_BUILD_TESTS=OFF \
  -DMORVANE_NODE=/nonexistent/node -DMORVANE_NPM=/nonexistent/npm 2>&1)
rc=$?
if ((rc == 0)); then
  echo "FAIL: a default build without Node.js configured"; exit 1
fi
if ! grep -q "Node.js and npm are needed to build the front-end" <<<"$out"; then
  echo "FAIL: no clear message:"; echo "$out" | tail -n 20; exit 1
fi
if ! out=$("$cmake" -S "$src" -B "$dir/placeholder" -G Ninja -DMORVANE_BUILD_TESTS=OFF \
  -DMORVANE_EMBED_PLACEHOLDER=ON -DMORVANE_NODE=/nonexistent/node -DMORVANE_NPM=/nonexistent/npm 2>&1); then
  echo "FAIL: the placeholder build did not configure:"; echo "$out" | tail -n 20; exit 1
fi
rm -rf "$dir"
echo "ok"
