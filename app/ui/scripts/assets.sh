#!/usr/bin/env bash
# The generated inputs of the bundle: the emoji stem list and the fonts (each step skips itself
# when its inputs are unchanged). Run before every bundler build, `npm run build` included.
set -euo pipefail
cd "$(dirname "$0")/.."
node scripts/gen-emoji.mjs
# The fonts need fontTools from Debian's python3-fonttools (not a virtual environment's python).
py=/usr/bin/python3
[[ -x $py ]] || py=python3
"$py" tools/fonts/build.py
