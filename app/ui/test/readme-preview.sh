#!/usr/bin/env bash
# The README's front-end commands on a clean tree: the files git tracks, copied to a temporary
# folder, then the set-up's npm step and `cd app/ui && npm run preview`, which must build and
# serve the browser preview.
set -uo pipefail
src=$1
tmp=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill -- -"$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
(cd "$src" && git ls-files -z | xargs -0 cp --parents -t "$tmp") || { echo "FAIL: copying the tree"; exit 1; }
cd "$tmp/app/ui" || exit 1
# The fonts this checkout already built, when their inputs are unchanged: the font build itself
# runs from scratch in the build, so the preview need not repeat it (the build skips them then).
if [[ -f $src/app/ui/public/fonts/.inputs.sha256 && -f $src/app/ui/src/styles/fonts.generated.css ]]; then
  mkdir -p public && cp -a "$src/app/ui/public/fonts" public/ && cp -a "$src/app/ui/src/styles/fonts.generated.css" src/styles/
fi
bash scripts/ensure-deps.sh || { echo "FAIL: the npm step of the set-up"; exit 1; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Its own process group, so the server it starts ends with it.
setsid npm run preview -- --port "$port" >"$tmp/preview.log" 2>&1 &
pid=$!
# `npm run build` first builds the fonts (from scratch where none were copied: several minutes on a
# loaded machine); wait while the preview's process lives, within the test's own time limit.
deadline=$((SECONDS + 1500))
while ((SECONDS < deadline)); do
  if page=$(curl -fsS "http://127.0.0.1:$port/" 2>/dev/null); then
    if grep -q '<div id="root"' <<<"$page" && curl -fsS -o /dev/null "http://127.0.0.1:$port/fonts/morvane-fonts.css"; then
      echo ok; exit 0
    fi
    echo "FAIL: the preview serves an unexpected page"; head -c 400 <<<"$page"; exit 1
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
echo "FAIL: npm run preview did not serve the preview"; tail -n 30 "$tmp/preview.log"; exit 1
