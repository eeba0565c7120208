#!/usr/bin/env bash
# Builds app/ui/dist (type check, then the bundler) and touches the given stamp file.
set -euo pipefail
stamp=$1
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
node scripts/gen-emoji.mjs
# The fonts need fontTools from Debian's python3-fonttools (not a virtual environment's python).
py=/usr/bin/python3
[[ -x $py ]] || py=python3
"$py" tools/fonts/build.py
node_modules/.bin/tsc --noEmit -p tsconfig.json
node_modules/.bin/vite build --logLevel warn
touch "$stamp"
