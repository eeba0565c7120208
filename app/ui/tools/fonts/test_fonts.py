#!/usr/bin/python3
"""Checks the built fonts (public/fonts) against the manifest, the style sheets and the metric
tables. Run after the build: /usr/bin/python3 -m unittest tools/fonts/test_fonts.py
MORVANE_FONTS_REBUILD=1 also builds a sample of the files a second time and compares the bytes."""

from __future__ import annotations

import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from fontTools.ttLib import TTFont

UI = Path(__file__).resolve().parents[2]
OUT = Path(os.environ.get("MORVANE_FONTS_DIR", UI / "public" / "fonts"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import build  # noqa: E402

def ttf(path: Path) -> TTFont:
    return TTFont(io.BytesIO(path.read_bytes()))


RULE = re.compile(r"@font-face \{\n(.*?)\n\}", re.S)


def rules(css: str) -> list[dict[str, str]]:
    out = []
    for body in RULE.findall(css):
        rule = {}
        for line in body.splitlines():
            key, _, value = line.strip().rstrip(";").partition(": ")
            rule[key] = value
        rule["url"] = re.search(r'url\("([^"]+)"\)', rule["src"]).group(1)
        out.append(rule)
    return out


def sections(css: str) -> tuple[list[dict[str, str]], list[dict[str, str]]]:
    base, _, aliases = css.partition("/* ---- metric-tuned aliases")
    return rules(base), rules(aliases)


class Built(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manifest = json.loads((OUT / "manifest.json").read_text())
        cls.files = {f["file"]: f for fam in cls.manifest["families"] for f in fam["files"]}
        cls.css = (OUT / "morvane-fonts.css").read_text()
        cls.base, cls.aliases = sections(cls.css)

    def test_manifest_matches_the_files(self):
        total = 0
        for name, f in self.files.items():
            data = (OUT / name).read_bytes()
            self.assertEqual(len(data), f["bytes"], name)
            self.assertEqual(hashlib.sha256(data).hexdigest(), f["sha256"], name)
            total += len(data)
        self.assertEqual(self.manifest["total_bytes"], total)
        on_disk = {str(p.relative_to(OUT)) for p in OUT.rglob("*") if p.suffix in (".ttf", ".woff2")}
        self.assertEqual(on_disk, set(self.files))
        for fam in self.manifest["families"]:
            if fam["licence_file"]:
                self.assertTrue((OUT / fam["licence_file"]).stat().st_size > 0, fam["family"])

    def test_every_rule_names_a_file_and_every_file_is_named(self):
        named = {r["url"] for r in self.base + self.aliases}
        self.assertEqual(named - set(self.files), set())
        self.assertEqual(set(self.files) - named, set())
        self.assertEqual(len(self.base), sum(len(f["files"]) for f in self.manifest["families"]
                                             if f["role"] != "metric-alias"))

    def test_rules_in_order_with_their_descriptors(self):
        for r in self.base + self.aliases:
            keys = [k for k in r if k != "url"]
            order = ["font-family", "src", "font-weight", "font-style", "font-display", "unicode-range", "size-adjust"]
            self.assertEqual(keys, [k for k in order if k in keys], r)
            fmt = "truetype" if r["url"].endswith(".ttf") else "woff2"
            self.assertIn(f'format("{fmt}")', r["src"])
            self.assertNotIn("local(", r["src"])
        displays = {r["font-family"]: r["font-display"] for r in self.base}
        for family, display in displays.items():
            slow = "CJK" in family
            self.assertEqual(display, "fallback" if slow else "swap", family)
        aliases = []
        for r in self.aliases:
            if r["font-family"] not in aliases:
                aliases.append(r["font-family"])
        self.assertEqual(aliases, [f'"{a}"' for a in (
            "Morvane Calibri", "Morvane Calibri Light", "Morvane Cambria", "Morvane Aptos", "Morvane Segoe UI",
            "Morvane Segoe UI Light", "Morvane Segoe UI Semilight", "Morvane Segoe UI Semibold", "Morvane Arial",
            "Morvane Trebuchet MS", "Morvane Verdana", "Morvane Tahoma", "Morvane Comic Sans MS",
            "Morvane Times New Roman", "Morvane Georgia", "Morvane Palatino Linotype", "Morvane Courier New",
            "Morvane Lucida Console", "Morvane Consolas")])

    def test_alias_faces_from_the_tables(self):
        def faces(family):
            return [(r["font-weight"], r["font-style"], r["url"], r.get("size-adjust"))
                    for r in self.aliases if r["font-family"] == f'"{family}"']
        self.assertEqual(faces("Morvane Segoe UI Light"), [
            ("400", "normal", "metric/morvane-segoe-ui-opensans-light.woff2", None),
            ("700", "normal", "metric/morvane-segoe-ui-opensans-bold.woff2", None)])
        self.assertEqual(faces("Morvane Segoe UI Semibold"), [
            ("400", "normal", "metric/morvane-segoe-ui-opensans-semibold.woff2", "98.21%"),
            ("700", "normal", "metric/morvane-segoe-ui-semibold-opensans-bold.woff2", "98.21%")])
        self.assertEqual([f[3] for f in faces("Morvane Cambria")], ["104.93%", "102.67%", "104.10%", "101.48%"])
        comic = faces("Morvane Comic Sans MS")
        self.assertTrue(comic and all(f[2].startswith("noto-sans/") and f[3] == "101.84%" for f in comic))
        self.assertEqual({f[0] for f in comic}, {"400", "700"})
        self.assertEqual({f[3] for f in faces("Morvane Consolas")}, {"91.62%"})
        georgia = faces("Morvane Georgia")
        self.assertTrue(georgia and all(f[2].startswith("metric/morvane-georgia-gelasio-") for f in georgia))

    def test_lazy_script_faces_carry_their_ranges(self):
        ranges = {r["url"]: r.get("unicode-range") for r in self.base}
        self.assertEqual(ranges["noto-sans-arabic/NotoSansArabic-VF.woff2"], build.ARABIC_RANGE)
        self.assertEqual(ranges["noto-sans-hebrew/NotoSansHebrew-VF.woff2"], build.HEBREW_RANGE)
        self.assertEqual(ranges["emoji/Noto-COLRv1-flags.woff2"], "U+1F1E6-1F1FF, U+1F3F4, U+E0020-E007F")
        for url, rng in ranges.items():
            if url.startswith(("cjk/", "noto-sans/", "gelasio/", "emoji/")):
                self.assertTrue(rng, url)

    def test_cjk_files_hold_exactly_their_ranges_and_never_overlap(self):
        seen: dict[str, dict[str, set[int]]] = {}
        for name, f in self.files.items():
            if not name.startswith("cjk/"):
                continue
            cmap = set(ttf(OUT / name).getBestCmap())
            self.assertEqual(build.css_range(cmap), f["unicode_range"], name)
            self.assertEqual(len(cmap), f["codepoints"], name)
            key, part = Path(name).stem.split("-")
            seen.setdefault(key, {})[part] = cmap
        self.assertEqual(set(seen), {"sc", "jp", "kr", "tc"})
        for key, parts in seen.items():
            names = sorted(parts)
            for i, a in enumerate(names):
                for b in names[i + 1:]:
                    self.assertFalse(parts[a] & parts[b], f"{key}: {a} and {b} overlap")
        self.assertTrue(f["unicode_range"].startswith("U+A1-") for f in self.files.values()
                        if f["file"].endswith("-sym.woff2"))
        # Level 1 of each national set: the counts of the character sets themselves.
        self.assertEqual(len(seen["sc"]["han1"]), 3755)
        self.assertEqual(len(seen["jp"]["han1"]), 2965)
        self.assertEqual(len(seen["jp"]["han2"]), 3390)
        self.assertEqual(len(seen["kr"]["hangul"]), 2350 + 256)
        self.assertEqual(len(seen["tc"]["han1"]), 5401)

    def test_metric_copies_have_the_tabled_line_metrics_and_names(self):
        metric = [f for f in self.files.values() if f["file"].startswith("metric/")]
        self.assertTrue(metric)
        for f in metric:
            font = ttf(OUT / f["file"])
            upm = font["head"].unitsPerEm
            a, d = build.units(str(f["ascent"]), upm), build.units(str(f["descent"]), upm)
            hhea, os2 = font["hhea"], font["OS/2"]
            self.assertEqual((hhea.ascent, -hhea.descent, hhea.lineGap), (a, d, 0), f["file"])
            self.assertEqual((os2.sTypoAscender, -os2.sTypoDescender, os2.sTypoLineGap), (a, d, 0), f["file"])
            self.assertEqual((os2.usWinAscent, os2.usWinDescent), (a, d), f["file"])
            version = font["name"].getDebugName(5)
            self.assertIn(f"; Modified by Orvix for Morvane: line metrics set to ascent {a}/descent {d} units", version)
            self.assertEqual(font["name"].getDebugName(1), f["alias"], f["file"])
        # Worked values of the table.
        cambria = ttf(OUT / "metric/morvane-cambria-caladea-regular.woff2")
        self.assertEqual((cambria["hhea"].ascent, cambria["hhea"].descent), (905, -210))
        italic = ttf(OUT / "metric/morvane-cambria-caladea-italic.woff2")
        self.assertEqual(italic["OS/2"].sTypoAscender, 912)  # 912.5 goes to the even unit
        semibold = ttf(OUT / "metric/morvane-segoe-ui-opensans-semibold.woff2")
        name = semibold["name"]
        self.assertEqual((semibold["hhea"].ascent, semibold["OS/2"].usWinDescent), (2252, 521))
        self.assertEqual([name.getDebugName(i) for i in (1, 2, 4, 6, 16, 17)],
                         ["Morvane Segoe UI", "Regular", "Morvane Segoe UI Semibold", "MorvaneSegoeUI-Semibold",
                          "Morvane Segoe UI", "Semibold"])
        self.assertEqual(name.getDebugName(3), "Morvane Segoe UI Semibold;morvane-metrics")

    def test_script_fonts_have_their_line_metrics(self):
        for name in ("noto-sans-arabic/NotoSansArabic-VF.woff2", "noto-sans-hebrew/NotoSansHebrew-VF.woff2"):
            font = ttf(OUT / name)
            upm = font["head"].unitsPerEm
            self.assertEqual((font["hhea"].ascent, -font["hhea"].descent, font["hhea"].lineGap),
                             (round(0.92 * upm), round(0.23 * upm), 0), name)
            self.assertEqual([a.axisTag for a in font["fvar"].axes], ["wght"], name)

    def emoji_parts(self) -> dict[str, TTFont]:
        return {r["url"]: ttf(OUT / r["url"]) for r in self.base if r["font-family"] == '"Morvane Emoji"'}

    def test_emoji_faces_are_colour_vector_fonts(self):
        for name in [*self.emoji_parts(), "emoji/Noto-COLRv1-flags.woff2"]:
            self.assertEqual(ttf(OUT / name)["COLR"].version, 1, name)
        flags = set(ttf(OUT / "emoji/Noto-COLRv1-flags.woff2").getBestCmap())
        self.assertTrue(flags <= build.parse_range(build.FLAGS_RANGE))
        self.assertTrue(set(range(0x1F1E6, 0x1F200)) <= flags)

    def test_emoji_parts_cover_the_face_once_and_hold_their_ranges(self):
        source = set(ttf(build.npm(build.EMOJI_PACKAGE, build.EMOJI_FILE)).getBestCmap())
        ranges = {r["url"]: build.parse_range(r["unicode-range"]) for r in self.base
                  if r["font-family"] == '"Morvane Emoji"'}
        self.assertEqual(len(ranges), build.EMOJI_PARTS)
        seen: set[int] = set()
        for url, font in self.emoji_parts().items():
            self.assertLessEqual(ranges[url], set(font.getBestCmap()), url)
            own = ranges[url] - build.EMOJI_JOINERS
            self.assertFalse(own & seen, url)
            seen |= own
        self.assertEqual(seen | (build.EMOJI_JOINERS & source), source)

    def test_emoji_glyphs_are_drawn_as_upstream_in_small_documents(self):
        def documents(font, built=True):
            out = {}
            for d in font["SVG "].docList:
                root = build.ET.fromstring(d.data)
                if built:
                    self.assertTrue(len(d.data.encode()) <= build.SVG_DOC_BYTES or d.startGlyphID == d.endGlyphID)
                for gid in range(d.startGlyphID, d.endGlyphID + 1):
                    out[gid] = root
            return out

        def drawing(font, docs, cp):
            # The glyph's element with every element it points at, whatever the ids of the glyphs.
            gid = font.getGlyphID(font.getBestCmap()[cp])
            if gid not in docs:  # a plain glyph (the space, digits)
                return None
            root = docs[gid]
            by_id = {e.attrib["id"]: e for e in root.iter() if "id" in e.attrib}
            glyph = by_id[f"glyph{gid}"]
            parts, todo, seen = [], [glyph], set()
            while todo:
                e = todo.pop()
                text = build.ET.tostring(e, encoding="unicode")
                parts.append(text.replace(f' id="glyph{gid}"', "", 1) if e is glyph else text)
                for ref in build.svg_refs(e):
                    if ref not in seen:
                        seen.add(ref)
                        todo.append(by_id[ref])
            return sorted(parts)

        upstream = ttf(build.npm(build.EMOJI_PACKAGE, build.EMOJI_FILE))
        upstream_docs = documents(upstream, built=False)
        documents(ttf(OUT / "emoji/Noto-COLRv1-flags.woff2"))
        for url, font in self.emoji_parts().items():
            docs = documents(font)
            rng = build.parse_range(next(r["unicode-range"] for r in self.base if r["url"] == url))
            for cp in sorted(rng - build.EMOJI_JOINERS):
                self.assertEqual(drawing(font, docs, cp), drawing(upstream, upstream_docs, cp), f"{url} U+{cp:X}")

    def test_mail_base_sheets(self):
        linux_tail = ('"Noto Sans", "Noto Sans Arabic", "Noto Sans Hebrew", "Morvane CJK SC", "Morvane CJK JP", '
                      '"Morvane CJK KR", "Morvane CJK TC", "Morvane Emoji"')
        win_tail = '"Morvane Emoji Flags", "Segoe UI Emoji", "Segoe UI Symbol", "Morvane Emoji"'
        expected = {
            "windows": (f'"Calibri", "Morvane Calibri", "Carlito", {win_tail}, sans-serif',
                        f'"Consolas", "Morvane Consolas", "Liberation Mono", {win_tail}, monospace'),
            "macos": ('"Calibri", "Morvane Calibri", "Carlito", "Apple Color Emoji", "Morvane Emoji", sans-serif',
                      '"Consolas", "Morvane Consolas", "Liberation Mono", "Apple Color Emoji", "Morvane Emoji", monospace'),
            "linux": (f'"Morvane Calibri", "Carlito", "Calibri", "Morvane Arial", {linux_tail}, sans-serif',
                      f'"Morvane Consolas", "Liberation Mono", "Consolas", {linux_tail}, monospace'),
        }
        for platform, (body, pre) in expected.items():
            css = (OUT / f"mail-base-{platform}.css").read_text()
            self.assertIn(f"body {{ font-family: {body}; }}", css)
            self.assertIn(f"pre, code, kbd, samp, tt, pre.plain-text {{ font-family: {pre}; }}", css)

    def test_font_map_and_its_cases(self):
        fontmap = json.loads((OUT / "fontmap.json").read_text())
        self.assertEqual(len(fontmap["families"]), 88)
        for key in fontmap["families"]:
            self.assertEqual(key, " ".join(key.lower().split()))
        cases = json.loads((OUT / "fontmap.tests.json").read_text())
        self.assertEqual((len(cases["lists"]), len(cases["documents"])), (72, 2))

    def test_application_sheet_declares_the_same_rules(self):
        app = sections((UI / "src" / "styles" / "fonts.generated.css").read_text())
        strip = lambda rs: [{k: v for k, v in r.items() if k not in ("src", "url")} for r in rs]  # noqa: E731
        self.assertEqual(strip(app[0] + app[1]), strip(self.base + self.aliases))
        self.assertEqual([Path(r["url"]).name for r in app[0] + app[1]],
                         [Path(r["url"]).name for r in self.base + self.aliases])

    def test_unchanged_inputs_skip_the_build(self):
        run = subprocess.run([sys.executable, str(UI / "tools/fonts/build.py"), "--out", str(OUT)],
                             capture_output=True, text=True, check=True)
        self.assertIn("nothing to do", run.stdout)

    @unittest.skipUnless(os.environ.get("MORVANE_FONTS_REBUILD"), "set MORVANE_FONTS_REBUILD=1 to rebuild")
    def test_a_second_build_gives_identical_bytes(self):
        # One file of each kind of making, built again from the inputs, against the full build.
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "fonts"
            subprocess.run([sys.executable, str(UI / "tools/fonts/build.py"), "--sample", "--out", str(out)],
                           check=True, capture_output=True)
            mine = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
            kinds = {Path(name).parts[0] for name in mine}
            self.assertTrue({"cjk", "emoji", "metric"} <= kinds, mine)
            for name in mine:
                self.assertTrue((OUT / name).is_file(), name)
                self.assertEqual((out / name).read_bytes(), (OUT / name).read_bytes(), name)

if __name__ == "__main__":
    unittest.main()
