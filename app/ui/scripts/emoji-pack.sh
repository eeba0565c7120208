#!/usr/bin/env bash
# Builds the application's emoji pack from the front-end's emoji set:
#   emoji-pack.sh PACK_TOOL OUT.pack
# The SVG files come from the same records as the front-end's stem list; the pack is written
# beside OUT and moved into place, so a failed build leaves no partial pack.
set -euo pipefail
tool=$(realpath "$1")
out=$(realpath -m "$2")
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node scripts/gen-emoji.mjs --svg-dir "$work/svg" >/dev/null
mkdir -p "$(dirname "$out")"
# One run of the tool for every file (xargs would split them over several packs).
files=("$work"/svg/*.svg)
"$tool" "$work/pack" "${files[@]}"
mv "$work/pack" "$out"
