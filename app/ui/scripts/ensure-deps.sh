#!/usr/bin/env bash
# Checks that Node.js is new enough for the front-end's build tools and installs the npm
# packages from the lockfile when node_modules is missing or older than package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/.."

need_major=20 need_minor=19
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "ui: Node.js ${need_major}.${need_minor} or newer (with npm) is needed to build app/ui; install it first." >&2
  exit 1
fi
version=$(node -p 'process.versions.node')
IFS=. read -r major minor _ <<<"$version"
if ((major < need_major || (major == need_major && minor < need_minor))); then
  echo "ui: Node.js $version is too old to build app/ui; ${need_major}.${need_minor} or newer is needed." >&2
  exit 1
fi

if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "ui: installing npm packages from package-lock.json"
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules/.package-lock.json
fi
