#!/usr/bin/env bash
# Builds app/ui/dist (type check, then the bundler) and touches the given stamp file.
set -euo pipefail
stamp=$1
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
bash scripts/assets.sh
node_modules/.bin/tsc --noEmit -p tsconfig.json
node_modules/.bin/vite build --logLevel warn
touch "$stamp"
