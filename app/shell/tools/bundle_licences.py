#!/usr/bin/env python3
"""Writes the licence texts of what the front-end's build ships into the resource folder:
"licences" gets one file per npm package in the bundle (dist-meta/bundled-packages.json, written
by the bundler), "fonts-licences" one per font family of the font manifest (dist/fonts). File
names are "{Display_Name}__{licence}.txt", as the about box reads them. The files written last
time are removed first, so a package that left the bundle leaves the list too.

    bundle_licences.py --ui APP_UI_DIR --share RESOURCE_DIR
"""
import argparse
import json
import re
import sys
from pathlib import Path

COMMON_LICENSES = Path("/usr/share/common-licenses")
LICENCE_FILE = re.compile(r"^(licen[cs]e|copying)([.-].*)?$", re.IGNORECASE)
RECORD = ".bundled-licences"


def stem(display: str, licence: str) -> str:
    # Underscores read as blanks in the display name; "/" can be in neither part of a file name.
    name = display.replace("/", " ").replace(" ", "_")
    return f"{name}__{licence.replace('/', '-')}"


def package_text(package_dir: Path, name: str, licence: str | None) -> str:
    files = sorted(p for p in package_dir.iterdir() if p.is_file() and LICENCE_FILE.match(p.name))
    if files:
        return files[0].read_text(encoding="utf-8", errors="replace")
    if licence and (COMMON_LICENSES / licence).is_file():
        return (COMMON_LICENSES / licence).read_text(encoding="utf-8", errors="replace")
    raise SystemExit(f"bundle_licences: no licence text for the bundled npm package {name} ({licence})")


def font_licence(text: str) -> str:
    # "OFL-1.1 (RFN 'Carlito')" names OFL-1.1; the reserved names are in the text itself.
    return text.split(" (", 1)[0].strip()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--ui", type=Path, required=True)
    ap.add_argument("--share", type=Path, required=True)
    args = ap.parse_args()

    packages = json.loads((args.ui / "dist-meta" / "bundled-packages.json").read_text())
    manifest = json.loads((args.ui / "dist" / "fonts" / "manifest.json").read_text())

    out: dict[Path, str] = {}
    for p in packages:
        name, licence = p["name"], p.get("license") or "see text"
        display = name.removeprefix("@")
        out[Path("licences") / f"{stem(display, licence)}.txt"] = package_text(args.ui / "node_modules" / name, name, p.get("license"))
    for family in manifest["families"]:
        if not family.get("licence_file"):
            continue  # derived faces keep the licences of the fonts they come from
        text = (args.ui / "dist" / "fonts" / family["licence_file"]).read_text(encoding="utf-8", errors="replace")
        out[Path("fonts-licences") / f"{stem(family['family'], font_licence(family['licence']))}.txt"] = text

    record = args.share / RECORD
    if record.exists():
        for line in record.read_text().splitlines():
            old = args.share / line
            if line and Path(line) not in out and old.is_file():
                old.unlink()
    for rel, text in out.items():
        path = args.share / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if not path.exists() or path.read_text(encoding="utf-8", errors="replace") != text:
            path.write_text(text, encoding="utf-8")
    record.write_text("".join(f"{rel}\n" for rel in sorted(out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
