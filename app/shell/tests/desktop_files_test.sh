#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what the desktop reads there.
set -uo pipefail
build=$1 id=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail=0
check() { if ! "$@"; then echo "FAIL: $*"; fail=1; fi; }

cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
desktop=$prefix/share/applications/$id.desktop
metainfo=$prefix/share/metainfo/$id.metainfo.xml
check test -f "$desktop"
check test -f "$prefix/share/icons/hicolor/32x32/apps/$id.png"
check test -f "$metainfo"
check test -x "$prefix/bin/morvane"
# No second desktop file under another name.
others=$(find "$prefix/share/applications" -name '*.desktop' ! -name "$id.desktop")
[[ -z $others ]] || { echo "FAIL: other desktop files: $others"; fail=1; }
check desktop-file-validate "$desktop"
check grep -qx "Icon=$id" "$desktop"
check grep -qx "StartupWMClass=Morvane" "$desktop"
check appstreamcli validate --no-net --pedantic "$metainfo"
((fail == 0)) && echo ok
exit $fail
