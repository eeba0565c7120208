#!/usr/bin/python3
"""Builds the front-end's fonts into app/ui/public/fonts from Debian's font packages and pinned
npm packages: the base faces, the CJK subsets, the metric-tuned copies, the font style sheet
(morvane-fonts.css), the mail base style sheets, the manifest and the interface's face rules
(src/styles/fonts.generated.css, which points at the same files through the bundler).

The same inputs give the same bytes: fonts are read and written without touching their time
stamps, every list is sorted or in table order, and nothing records the time or the machine.
A run whose inputs hash as the last one did does nothing.

    /usr/bin/python3 tools/fonts/build.py [--force] [--out DIR]
    /usr/bin/python3 tools/fonts/build.py --sample --out DIR

--sample writes only one file of each kind of making (and one metric copy) into DIR, nothing
else, for comparing a second build with the full one in little time.
"""

from __future__ import annotations

import argparse
import hashlib
import io
import json
import logging
import os
import re
import shutil
import sys
import xml.etree.ElementTree as ET
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field
from decimal import ROUND_HALF_EVEN, Decimal
from pathlib import Path

try:
    from fontTools import subset as ft_subset
    from fontTools.ttLib import TTCollection, TTFont
except ImportError:  # pragma: no cover - the message is the point
    sys.exit("fonts: python3-fonttools is missing (run scripts/setup)")

UI = Path(__file__).resolve().parents[2]
TOOLS = Path(__file__).resolve().parent
NODE_MODULES = UI / "node_modules"
DEBIAN = Path("/usr/share/fonts")
GENERATED_BY = "app/ui/tools/fonts/build.py"
STAMP = ".inputs.sha256"

# ---- sources -----------------------------------------------------------------------------------

def deb(path: str) -> Path:
    return DEBIAN / path


def npm(package: str, file: str) -> Path:
    return NODE_MODULES / package / "files" / file


def npm_dir(package: str) -> Path:
    return NODE_MODULES / package


@dataclass
class FontFile:
    file: str  # path under /fonts/
    weight: str  # "400" or "100 900"
    style: str
    source: Path
    font_number: int | None = None
    unicode_range: str | None = None
    family: str | None = None  # a file that declares a family of its own
    # What happens to the source on the way: "copy", "woff2", "script-metrics", "cjk:<set>",
    # "emoji:<code points>", "emoji-flags".
    make: str = "copy"
    codepoints: int | None = None
    sha256: str = ""
    bytes: int = 0


@dataclass
class Family:
    family: str
    folder: str
    role: str
    substitutes: list[str]
    licence: str
    licence_file: str | None
    licence_source: Path | None
    source: str
    version: str
    modified: str | bool
    files: list[FontFile] = field(default_factory=list)


# Open Sans takes Selawik's place (Selawik is in neither Debian nor npm); it has no semilight,
# so the 350 faces use its light file.
OPEN_SANS = {
    "light": ("truetype/open-sans/OpenSans-Light.ttf", "300"),
    "regular": ("truetype/open-sans/OpenSans-Regular.ttf", "400"),
    "semibold": ("truetype/open-sans/OpenSans-Semibold.ttf", "600"),
    "bold": ("truetype/open-sans/OpenSans-Bold.ttf", "700"),
}
FOUR = [("Regular", "400", "normal"), ("Bold", "700", "normal"), ("Italic", "400", "italic"),
        ("BoldItalic", "700", "italic")]
DEJAVU = [("", "400", "normal"), ("-Bold", "700", "normal"), ("-Oblique", "400", "italic"),
          ("-BoldOblique", "700", "italic")]
NOTO_SANS_SUBSETS = ["latin", "latin-ext", "greek", "greek-ext", "cyrillic", "cyrillic-ext", "vietnamese"]
GELASIO_SUBSETS = ["latin", "latin-ext", "vietnamese"]
ARABIC_RANGE = ("U+600-6FF, U+750-77F, U+870-88E, U+890-891, U+898-8FF, U+FB50-FBC2, U+FBD3-FD8F, "
                "U+FD92-FDC7, U+FDCF, U+FDF0-FDFF, U+FE70-FE74, U+FE76-FEFC, U+FEFF")
HEBREW_RANGE = ("U+591-5C7, U+5D0-5EA, U+5EF-5F4, U+FB1D-FB36, U+FB38-FB3C, U+FB3E, U+FB40-FB41, "
                "U+FB43-FB44, U+FB46-FB4F")
FLAGS_RANGE = "U+1F1E6-1F1FF, U+1F3F4, U+E0020-E007F"
CJK_TTC = "opentype/noto/NotoSansCJK-Regular.ttc"
CJK_FACE = {"jp": 0, "kr": 1, "sc": 2, "tc": 3}
CJK_FILES = {"sc": ["sym", "han1", "han2"], "jp": ["sym", "han1", "han2"], "kr": ["sym", "hangul"],
             "tc": ["sym", "han1"]}
CJK_NAMES = {"sc": "Morvane CJK SC", "jp": "Morvane CJK JP", "kr": "Morvane CJK KR", "tc": "Morvane CJK TC"}
CJK_TIERS = {"sc": "GB2312", "jp": "JIS X 0208", "kr": "KS X 1001", "tc": "Big5"}
EMOJI_PACKAGE = "@fontsource/noto-color-emoji"
EMOJI_FILE = "noto-color-emoji-emoji-400-normal.woff2"
# The emoji face comes in parts by unicode-range: a window decodes a part when it first shows one
# of its emoji, and decoding the whole face took the main thread ~0.4 s.
EMOJI_PARTS = 10
# Characters that join or modify emoji (ZWJ, VS16, the keycap, skin tones, tags): every part holds
# them, so a sequence is drawn by the part of its first emoji.
EMOJI_JOINERS = ({0x200D, 0xFE0F, 0x20E3} | set(range(0x1F3FB, 0x1F400)) | set(range(0xE0020, 0xE0080)))

OFL = "OFL-1.1"


def subset_ranges(package: str, css: str) -> dict[str, str]:
    """The unicode-range of every subset file in a fontsource package's style sheet."""
    text = (npm_dir(package) / css).read_text()
    out = {}
    for block in re.findall(r"@font-face\s*{([^}]*)}", text):
        src = re.search(r"files/([^)]+\.woff2)", block)
        rng = re.search(r"unicode-range:\s*([^;]+);", block)
        if src and rng:
            out[src.group(1)] = css_range(parse_range(rng.group(1)))
    return out


def npm_version(package: str) -> str:
    return json.loads((npm_dir(package) / "package.json").read_text())["version"]


def deb_licence(package: str) -> Path:
    return Path("/usr/share/doc") / package / "copyright"


def base_families() -> list[Family]:
    fams: list[Family] = []

    f = Family("Open Sans", "open-sans", "ui", ["Segoe UI", "Tahoma"], "Apache-2.0", "open-sans/LICENSE",
               deb_licence("fonts-open-sans"), "Debian fonts-open-sans", "", "WOFF2 (in place of Selawik)")
    for key in ("light", "regular", "semibold", "bold"):
        path, weight = OPEN_SANS[key]
        f.files.append(FontFile(f"open-sans/{Path(path).stem}.woff2", weight, "normal", deb(path), make="woff2"))
    fams.append(f)

    f = Family("Carlito", "carlito", "mail", ["Calibri"], "OFL-1.1 (RFN 'Carlito')", "carlito/OFL.txt",
               deb_licence("fonts-crosextra-carlito"), "Debian fonts-crosextra-carlito", "", False)
    f.files = [FontFile(f"carlito/Carlito-{s}.ttf", w, st, deb(f"truetype/crosextra/Carlito-{s}.ttf"))
               for s, w, st in FOUR]
    fams.append(f)

    for name, subs in (("Sans", ["Arial", "Helvetica"]), ("Serif", ["Times New Roman"]), ("Mono", ["Courier New"])):
        f = Family(f"Liberation {name}", "liberation", "mail", subs, "OFL-1.1 (RFN 'Liberation')",
                   "liberation/LICENSE", deb_licence("fonts-liberation2"), "Debian fonts-liberation2", "", False)
        f.files = [FontFile(f"liberation/Liberation{name}-{s}.ttf", w, st,
                            deb(f"truetype/liberation2/Liberation{name}-{s}.ttf")) for s, w, st in FOUR]
        fams.append(f)

    f = Family("Caladea", "caladea", "mail", ["Cambria"], OFL, "caladea/OFL.txt",
               deb_licence("fonts-crosextra-caladea"), "Debian fonts-crosextra-caladea", "", False)
    f.files = [FontFile(f"caladea/Caladea-{s}.ttf", w, st, deb(f"truetype/crosextra/Caladea-{s}.ttf"))
               for s, w, st in FOUR]
    fams.append(f)

    pkg = "@fontsource-variable/gelasio"
    ranges = subset_ranges(pkg, "wght.css") | subset_ranges(pkg, "wght-italic.css")
    f = Family("Gelasio", "gelasio", "mail", ["Georgia"], OFL, "gelasio/OFL.txt", npm_dir(pkg) / "LICENSE",
               f"npm {pkg}@{npm_version(pkg)}", "", "WOFF2 subsets (latin, latin-ext, vietnamese)")
    for style, stem in (("normal", "Gelasio-VF"), ("italic", "Gelasio-Italic-VF")):
        for sub in GELASIO_SUBSETS:
            src = f"gelasio-{sub}-wght-{style}.woff2"
            f.files.append(FontFile(f"gelasio/{stem}-{sub}.woff2", "400 700", style, npm(pkg, src),
                                    unicode_range=ranges[src]))
    fams.append(f)

    f = Family("DejaVu Sans", "dejavu", "mail", ["Verdana"], "Bitstream-Vera AND Arev (DejaVu)", "dejavu/LICENSE",
               deb_licence("fonts-dejavu-core"), "Debian fonts-dejavu-core, fonts-dejavu-extra", "", False)
    f.files = [FontFile(f"dejavu/DejaVuSans{s}.ttf", w, st, deb(f"truetype/dejavu/DejaVuSans{s}.ttf"))
               for s, w, st in DEJAVU]
    fams.append(f)

    pkg = "@fontsource-variable/noto-sans"
    ranges = subset_ranges(pkg, "wght.css") | subset_ranges(pkg, "wght-italic.css")
    f = Family("Noto Sans", "noto-sans", "mail", ["Comic Sans MS", "Open Sans", "Latin/Greek/Cyrillic fallback"],
               OFL, "noto-sans/OFL.txt", npm_dir(pkg) / "LICENSE", f"npm {pkg}@{npm_version(pkg)}", "",
               "wdth pinned to 100; WOFF2 subsets")
    for style, stem in (("normal", "NotoSans-VF"), ("italic", "NotoSans-Italic-VF")):
        for sub in NOTO_SANS_SUBSETS:
            src = f"noto-sans-{sub}-wght-{style}.woff2"
            f.files.append(FontFile(f"noto-sans/{stem}-{sub}.woff2", "100 900", style, npm(pkg, src),
                                    unicode_range=ranges[src]))
    fams.append(f)

    for script, rng in (("Arabic", ARABIC_RANGE), ("Hebrew", HEBREW_RANGE)):
        pkg = f"@fontsource-variable/noto-sans-{script.lower()}"
        folder = f"noto-sans-{script.lower()}"
        f = Family(f"Noto Sans {script}", folder, "script", [], OFL, f"{folder}/OFL.txt", npm_dir(pkg) / "LICENSE",
                   f"npm {pkg}@{npm_version(pkg)}", "",
                   "wdth pinned to 100; line metrics set to Arial's (0.92/0.23 em); WOFF2")
        src = npm(pkg, f"noto-sans-{script.lower()}-{script.lower()}-wght-normal.woff2")
        f.files.append(FontFile(f"{folder}/NotoSans{script}-VF.woff2", "100 900", "normal", src,
                                unicode_range=rng, make="script-metrics"))
        fams.append(f)

    for key in ("sc", "jp", "kr", "tc"):
        f = Family(CJK_NAMES[key], "cjk", "cjk", [], OFL, "cjk/OFL.txt", deb_licence("fonts-noto-cjk"),
                   "Debian fonts-noto-cjk (Noto Sans CJK)", "",
                   "subset to GB2312/JIS X 0208/KS X 1001/Big5 frequency tiers; WOFF2")
        for part in CJK_FILES[key]:
            f.files.append(FontFile(f"cjk/{key}-{part}.woff2", "400", "normal", deb(CJK_TTC),
                                    font_number=CJK_FACE[key], make=f"cjk:{key}-{part}"))
        fams.append(f)

    f = Family("Morvane Emoji", "emoji", "emoji", ["Segoe UI Emoji", "Apple Color Emoji"], OFL,
               "emoji/LICENSE-noto-emoji.txt", npm_dir(EMOJI_PACKAGE) / "LICENSE",
               f"npm {EMOJI_PACKAGE}@{npm_version(EMOJI_PACKAGE)}", "",
               f"WOFF2 (Noto-COLRv1.ttf) in {EMOJI_PARTS} parts by unicode-range; SVG glyph documents split to at "
               "most 64 KB; flags-only subset for Windows")
    src = npm(EMOJI_PACKAGE, EMOJI_FILE)
    # The parts come first (emoji_part_files, once the inputs are known to have changed).
    f.files.append(FontFile("emoji/Noto-COLRv1-flags.woff2", "400", "normal", src, unicode_range=FLAGS_RANGE,
                            family="Morvane Emoji Flags", make="emoji-flags"))
    fams.append(f)
    return fams


# ---- metric-tuned copies -----------------------------------------------------------------------

@dataclass
class Metric:
    name: str  # file stem after "morvane-"
    alias: str
    weight: str
    style: str
    base_file: str  # path under /fonts/
    ascent: str
    descent: str
    style_name: str  # the style part of the full name
    unicode_range: str | None = None


def metric_table(bases: dict[str, FontFile]) -> list[Metric]:
    m: list[Metric] = []
    for (s, w, st), (a, d), name in zip(FOUR, [("0.9054", "0.2097"), ("0.9253", "0.2143"), ("0.9125", "0.2113"),
                                            ("0.9362", "0.2168")], ["Regular", "Bold", "Italic", "Bold Italic"]):
        m.append(Metric(f"cambria-caladea-{s.lower()}", "Morvane Cambria", w, st, f"caladea/Caladea-{s}.ttf", a, d, name))
    os_ = {k: f"open-sans/{Path(p).stem}.woff2" for k, (p, _) in OPEN_SANS.items()}
    m += [
        Metric("segoe-ui-opensans-light", "Morvane Segoe UI", "300", "normal", os_["light"], "1.08", "0.25", "Light"),
        Metric("segoe-ui-opensans-regular", "Morvane Segoe UI", "400", "normal", os_["regular"], "1.08", "0.25", "Regular"),
        Metric("segoe-ui-opensans-semibold", "Morvane Segoe UI", "600", "normal", os_["semibold"], "1.0996", "0.2545", "Semibold"),
        Metric("segoe-ui-opensans-bold", "Morvane Segoe UI", "700", "normal", os_["bold"], "1.08", "0.25", "Bold"),
        Metric("segoe-ui-semibold-opensans-bold", "Morvane Segoe UI Semibold", "700", "normal", os_["bold"], "1.0996",
               "0.2545", "Bold"),
    ]
    for (s, w, st), (a, d), name in zip(FOUR, [("0.9463", "0.2215"), ("0.9542", "0.2233"), ("0.9463", "0.2215"),
                                            ("0.9542", "0.2233")], ["Regular", "Bold", "Italic", "Bold Italic"]):
        m.append(Metric(f"trebuchet-ms-liberationsans-{s.lower()}", "Morvane Trebuchet MS", w, st,
                        f"liberation/LiberationSans-{s}.ttf", a, d, name))
    for (s, w, st), (a, d), name in zip(DEJAVU, [("0.9993", "0.2078"), ("1.01", "0.21"), ("1.0009", "0.2081"),
                                              ("1.01", "0.21")], ["Regular", "Bold", "Oblique", "Bold Oblique"]):
        m.append(Metric(f"verdana-dejavusans{s.lower()}", "Morvane Verdana", w, st, f"dejavu/DejaVuSans{s}.ttf", a, d, name))
    for key, w, a, d, name in (("light", "300", "0.9954", "0.209", "Light"), ("regular", "400", "0.9954", "0.209", "Regular"),
                               ("semibold", "600", "0.9954", "0.209", "Semibold"), ("bold", "700", "0.9371", "0.1968", "Bold")):
        m.append(Metric(f"tahoma-opensans-{key}", "Morvane Tahoma", w, "normal", os_[key], a, d, name))
    for alias, stem, a, d in (("Morvane Georgia", "georgia", "0.92", "0.22"),
                              ("Morvane Palatino Linotype", "palatino-linotype", "1.05", "0.3")):
        for style, vf, name in (("normal", "Gelasio-VF", "Regular"), ("italic", "Gelasio-Italic-VF", "Italic")):
            for sub in GELASIO_SUBSETS:
                base = f"gelasio/{vf}-{sub}.woff2"
                tag = "vf" if style == "normal" else "italic-vf"
                m.append(Metric(f"{stem}-gelasio-{tag}-{sub}", alias, "400 700", style, base, a, d, name,
                                unicode_range=bases[base].unicode_range))
    for alias, stem, a, d in (("Morvane Lucida Console", "lucida-console", "0.7868", "0.2091"),
                              ("Morvane Consolas", "consolas", "1.0042", "0.2729")):
        for (s, w, st), name in zip(FOUR, ["Regular", "Bold", "Italic", "Bold Italic"]):
            m.append(Metric(f"{stem}-liberationmono-{s.lower()}", alias, w, st, f"liberation/LiberationMono-{s}.ttf",
                            a, d, name))
    return m


def units(em: str, upm: int) -> int:
    return int((Decimal(em) * upm).quantize(Decimal(1), rounding=ROUND_HALF_EVEN))


METRIC_TAGS = {"hasc", "hdsc", "hlgp", "hcla", "hcld"}


def set_line_metrics(font: TTFont, ascent: int, descent: int) -> None:
    hhea, os2 = font["hhea"], font["OS/2"]
    hhea.ascent, hhea.descent, hhea.lineGap = ascent, -descent, 0
    os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap = ascent, -descent, 0
    os2.usWinAscent, os2.usWinDescent = ascent, descent
    # A variable font must not vary them again.
    if "MVAR" in font:
        mvar = font["MVAR"].table
        mvar.ValueRecord = [r for r in mvar.ValueRecord if r.ValueTag not in METRIC_TAGS]
        mvar.ValueRecordCount = len(mvar.ValueRecord)
        if not mvar.ValueRecord:
            del font["MVAR"]


def rename(font: TTFont, family: str, style: str, version: str) -> None:
    name = font["name"]
    full = family if style == "Regular" else f"{family} {style}"
    ps = f"{family.replace(' ', '')}-{style.replace(' ', '')}"
    for nid in (1, 2, 3, 4, 5, 6, 16, 17):
        name.removeNames(nameID=nid)
    if style in ("Regular", "Bold", "Italic", "Bold Italic", "Oblique", "Bold Oblique"):
        records = {1: family, 2: style}
    else:
        # Light and Semibold faces: the family stays the alias, the weight goes to the
        # typographic subfamily.
        records = {1: family, 2: "Regular", 16: family, 17: style}
    records |= {3: f"{full};morvane-metrics", 4: full, 5: version, 6: ps}
    for nid, value in sorted(records.items()):
        name.setName(value, nid, 3, 1, 0x409)


# ---- CJK sets ----------------------------------------------------------------------------------

def decode_rows(codec: str, rows: range, cols: range, lead_only: bool = False) -> set[int]:
    out = set()
    for r in rows:
        for c in cols:
            try:
                ch = bytes([r, c]).decode(codec)
            except UnicodeDecodeError:
                continue
            if len(ch) == 1:
                out.add(ord(ch))
    return out


def is_han(cp: int) -> bool:
    return 0x3400 <= cp <= 0x9FFF or 0xF900 <= cp <= 0xFAFF or 0x20000 <= cp <= 0x3FFFF


def is_hangul_syllable(cp: int) -> bool:
    return 0xAC00 <= cp <= 0xD7A3


def cjk_sets() -> dict[str, set[int]]:
    euc = range(0xA1, 0xFF)
    big5_cols = list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))
    gb1 = decode_rows("gb2312", range(0xB0, 0xD8), euc)
    gb2 = decode_rows("gb2312", range(0xD8, 0xF8), euc)
    jis1 = decode_rows("euc_jp", range(0xB0, 0xD0), euc)
    jis2 = decode_rows("euc_jp", range(0xD0, 0xF5), euc)
    ksx_hangul = decode_rows("euc_kr", range(0xB0, 0xC9), euc)
    big5_1 = decode_rows("big5", range(0xA4, 0xC7), big5_cols)
    big5_1 = {cp for cp in big5_1 if is_han(cp)}
    symbols = set()
    symbols |= decode_rows("gb2312", range(0xA1, 0xB0), euc)
    symbols |= decode_rows("euc_jp", range(0xA1, 0xB0), euc)
    symbols |= decode_rows("euc_kr", range(0xA1, 0xB0), euc)
    symbols |= decode_rows("big5", range(0xA1, 0xA4), big5_cols)
    symbols = {cp for cp in symbols if not is_han(cp) and not is_hangul_syllable(cp) and cp >= 0xA0}
    symbols.add(0x4EDD)
    hangul = ksx_hangul | set(range(0x1100, 0x1200))
    return {
        "sym": symbols,
        "sc-han1": gb1 - symbols, "sc-han2": gb2 - gb1 - symbols,
        "jp-han1": jis1 - symbols, "jp-han2": jis2 - jis1 - symbols,
        "kr-hangul": hangul - symbols,
        "tc-han1": big5_1 - symbols,
    }


# ---- unicode ranges ----------------------------------------------------------------------------

def parse_range(text: str) -> set[int]:
    out = set()
    for part in text.split(","):
        part = part.strip().upper().removeprefix("U+")
        if not part:
            continue
        if "?" in part:
            lo, hi = int(part.replace("?", "0"), 16), int(part.replace("?", "F"), 16)
        elif "-" in part:
            a, b = part.split("-")
            lo, hi = int(a, 16), int(b, 16)
        else:
            lo = hi = int(part, 16)
        out.update(range(lo, hi + 1))
    return out


def css_range(cps: set[int]) -> str:
    parts, run = [], None
    for cp in sorted(cps):
        if run and cp == run[1] + 1:
            run[1] = cp
        else:
            if run:
                parts.append(run)
            run = [cp, cp]
    if run:
        parts.append(run)
    return ", ".join(f"U+{a:X}" if a == b else f"U+{a:X}-{b:X}" for a, b in parts)


# ---- writing fonts -----------------------------------------------------------------------------

def load(path: Path, number: int | None = None) -> TTFont:
    kw = {"recalcTimestamp": False, "lazy": False}
    if number is not None:
        kw["fontNumber"] = number
    return TTFont(str(path), **kw)


def save(font: TTFont, dest: Path, flavor: str | None) -> None:
    font.flavor = flavor
    buf = io.BytesIO()
    font.save(buf, reorderTables=True)
    write_bytes(dest, buf.getvalue())


def write_bytes(dest: Path, data: bytes) -> None:
    dest.parent.mkdir(parents=True, exist_ok=True)
    tmp = dest.with_name(dest.name + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, dest)


def subset_font(font: TTFont, cps: set[int], keep_colour: bool = False) -> TTFont:
    opts = ft_subset.Options()
    opts.layout_features = ["*"]
    opts.name_IDs = ["*"]
    opts.name_languages = ["*"]
    opts.notdef_outline = True
    opts.glyph_names = False
    opts.recalc_timestamp = False
    opts.drop_tables = []
    sub = ft_subset.Subsetter(opts)
    sub.populate(unicodes=sorted(cps))
    sub.subset(font)
    return font


# ---- emoji SVG documents -----------------------------------------------------------------------

# Engines that draw the emoji from the SVG table (WebKitGTK through FreeType) parse the whole
# document of a glyph each time they draw a glyph, or a size or weight of it, for the first time.
# Upstream puts 2,663 emoji and the flags in documents of 14 MB and 6 MB, so each new emoji cost a
# second of the main thread; documents of at most this size cost a few milliseconds.
SVG_DOC_BYTES = 64 * 1024
SVG_NS = "http://www.w3.org/2000/svg"
XLINK_NS = "http://www.w3.org/1999/xlink"
SVG_REF = re.compile(r"url\(\s*#([^)\s]+)\s*\)")


def svg_refs(el: ET.Element) -> list[str]:
    """The ids that an element and its descendants point at (href and url(#id))."""
    out = []
    for e in el.iter():
        for key, value in e.attrib.items():
            if key in (f"{{{XLINK_NS}}}href", "href") and value.startswith("#"):
                out.append(value[1:])
            else:
                out += SVG_REF.findall(value)
    return out


def split_svg_document(data: str, start: int, end: int, limit: int) -> list[tuple[str, int, int]]:
    """One document of glyphs start..end as runs of consecutive glyphs, each run a document of
    about `limit` bytes at most (a glyph bigger alone gets one of its own) that holds the run's
    glyph elements and a copy of every element they use, in the source's order."""
    root = ET.fromstring(data)
    glyphs: dict[int, ET.Element] = {}
    for child in root:
        gid = re.fullmatch(r"glyph(\d+)", child.attrib.get("id", ""))
        if gid:
            glyphs[int(gid.group(1))] = child
        elif child.tag != f"{{{SVG_NS}}}defs":
            raise ValueError(f"emoji SVG: unexpected top-level <{child.tag}>")
    if sorted(glyphs) != list(range(start, end + 1)):
        raise ValueError(f"emoji SVG: the document of glyphs {start}-{end} does not hold exactly those")
    by_id: dict[str, ET.Element] = {}
    position: dict[str, int] = {}
    for i, e in enumerate(root.iter()):
        if "id" in e.attrib:
            by_id[e.attrib["id"]] = e
            position[e.attrib["id"]] = i
    size = {}

    def nbytes(e: ET.Element) -> int:
        if id(e) not in size:
            size[id(e)] = len(ET.tostring(e, encoding="unicode"))
        return size[id(e)]

    def uses(g: ET.Element) -> set[str]:
        own = {e.attrib["id"] for e in g.iter() if "id" in e.attrib}
        need, todo = set(), svg_refs(g)
        while todo:
            ref = todo.pop()
            if ref not in need and ref not in own:
                need.add(ref)
                todo += svg_refs(by_id[ref])
        return need

    runs: list[tuple[list[int], set[str], int]] = []
    for gid in range(start, end + 1):
        need = uses(glyphs[gid])
        if runs:
            ids, have, total = runs[-1]
            more = nbytes(glyphs[gid]) + sum(nbytes(by_id[r]) for r in need - have)
            if total + more <= limit:
                runs[-1] = (ids + [gid], have | need, total + more)
                continue
        runs.append(([gid], need, nbytes(glyphs[gid]) + sum(nbytes(by_id[r]) for r in need)))

    docs = []
    for ids, need, _ in runs:
        inside = {e.attrib["id"] for gid in ids for e in glyphs[gid].iter() if "id" in e.attrib}
        # An element inside another copied one comes with it.
        for ref in need:
            inside |= {e.attrib["id"] for e in by_id[ref].iter() if e is not by_id[ref] and "id" in e.attrib}
        doc = ET.Element(root.tag, root.attrib)
        kept = sorted((r for r in need if r not in inside), key=position.__getitem__)
        if kept:
            defs = ET.SubElement(doc, f"{{{SVG_NS}}}defs")
            defs.extend(by_id[r] for r in kept)
        doc.extend(glyphs[gid] for gid in ids)
        docs.append((ET.tostring(doc, encoding="unicode"), ids[0], ids[-1]))
    return docs


def split_svg_documents(font: TTFont, limit: int = SVG_DOC_BYTES) -> None:
    """Splits every SVG document of the font bigger than `limit` (see SVG_DOC_BYTES)."""
    from fontTools.ttLib.tables.S_V_G_ import SVGDocument

    # The SVG namespace as the default one and xlink: as its own prefix, as upstream writes them.
    ET.register_namespace("", SVG_NS)
    ET.register_namespace("xlink", XLINK_NS)
    svg = font["SVG "]
    docs = []
    for d in svg.docList:
        if len(d.data.encode()) <= limit:
            docs.append(d)
            continue
        docs += [SVGDocument(data, first, last, d.compressed)
                 for data, first, last in split_svg_document(d.data, d.startGlyphID, d.endGlyphID, limit)]
    svg.docList = docs


def emoji_sequences(font: TTFont) -> list[list[str]]:
    """The glyph sequences that the font's ligatures (ZWJ sequences, flags, keycaps...) join."""
    out = []
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for st in lookup.SubTable:
            if lookup.LookupType == 7:
                st = st.ExtSubTable
            if st.LookupType == 4:
                out += [[first] + lig.Component for first, ligs in st.ligatures.items() for lig in ligs]
    return out


def emoji_parts(font: TTFont, parts: int) -> list[tuple[set[int], set[int]]]:
    """The font's code points in `parts` runs of about equal glyph counts, in code point order:
    for each, the code points of its unicode-range (the run and the joiners) and those its file
    holds. A ZWJ sequence belongs to the run of its first emoji, whose file also holds the other
    emoji of the sequence; the code points of other sequences (flags, keycaps, tags) stay in one
    run."""
    cmap = font.getBestCmap()
    by_glyph: dict[str, list[int]] = {}
    for cp, glyph in sorted(cmap.items()):
        by_glyph.setdefault(glyph, []).append(cp)
    group = {cp: cp for cp in cmap if cp not in EMOJI_JOINERS}

    def find(cp: int) -> int:
        while group[cp] != cp:
            group[cp] = group[group[cp]]
            cp = group[cp]
        return cp

    weight = {cp: 1 for cp in group}
    joined: dict[int, set[int]] = {}
    for seq in emoji_sequences(font):
        cps = [cp for glyph in seq for cp in by_glyph.get(glyph, [])]
        heads = [cp for cp in cps if cp in group]
        if not heads:
            continue
        weight[heads[0]] += 1
        if 0x200D in cps:
            joined.setdefault(heads[0], set()).update(heads[1:])
        else:
            for cp in heads[1:]:
                a, b = sorted((find(heads[0]), find(cp)))
                group[b] = a
    members: dict[int, list[int]] = {}
    for cp in sorted(group):
        members.setdefault(find(cp), []).append(cp)
    target = sum(weight.values()) / parts
    runs: list[list[int]] = [[]]
    held = 0
    for root in sorted(members):
        if held >= target and len(runs) < parts:
            runs.append([])
            held = 0
        runs[-1] += members[root]
        held += sum(weight[cp] for cp in members[root])
    joiners = EMOJI_JOINERS & set(cmap)
    out = []
    for run in runs:
        held_cps = set(run) | joiners
        for cp in run:
            held_cps |= joined.get(cp, set())
        out.append((set(run) | joiners, held_cps))
    return out


def emoji_part_files(source: Path) -> list[FontFile]:
    font = TTFont(str(source), lazy=True)
    return [FontFile(f"emoji/Noto-COLRv1-{i}.woff2", "400", "normal", source, unicode_range=css_range(shown),
                     make=f"emoji:{css_range(held)}")
            for i, (shown, held) in enumerate(emoji_parts(font, EMOJI_PARTS))]


def make_file(f: FontFile, out: Path, cjk: dict[str, set[int]]) -> tuple[int | None, str | None]:
    """Writes one file; answers the code point count and range of a subset made here."""
    logging.getLogger("fontTools").setLevel(logging.ERROR)
    dest = out / f.file
    if f.make == "copy":
        write_bytes(dest, f.source.read_bytes())
    elif f.make == "woff2":
        save(load(f.source), dest, "woff2")
    elif f.make == "script-metrics":
        font = load(f.source)
        upm = font["head"].unitsPerEm
        set_line_metrics(font, units("0.92", upm), units("0.23", upm))
        save(font, dest, "woff2")
    elif f.make.startswith("cjk:"):
        key = f.make[4:]
        font = load(f.source, f.font_number)
        have = set(font.getBestCmap())
        cps = (cjk["sym"] if key.endswith("-sym") else cjk[key]) & have
        subset_font(font, cps)
        mapped = set(font.getBestCmap())
        save(font, dest, "woff2")
        return len(mapped), css_range(mapped)
    elif f.make.startswith("emoji:"):
        font = load(f.source)
        subset_font(font, parse_range(f.make[6:]))
        split_svg_documents(font)
        save(font, dest, "woff2")
    elif f.make == "emoji-flags":
        font = load(f.source)
        subset_font(font, parse_range(FLAGS_RANGE))
        split_svg_documents(font)
        save(font, dest, "woff2")
    else:
        raise ValueError(f.make)
    return None, None


def make_metric(m: Metric, out: Path, families: dict[str, Family]) -> tuple[int, int, str]:
    logging.getLogger("fontTools").setLevel(logging.ERROR)
    base_path = out / m.base_file
    font = load(base_path)
    upm = font["head"].unitsPerEm
    a, d = units(m.ascent, upm), units(m.descent, upm)
    set_line_metrics(font, a, d)
    base_family = next(fam.family for fam in families.values() if any(x.file == m.base_file for x in fam.files))
    upstream = font["name"].getDebugName(5) or ""
    version = (f"{upstream}; Modified by Orvix for Morvane: line metrics set to ascent {a}/descent {d} units "
               f"(line gap 0) to match Windows layout; glyphs unchanged. Based on {base_family}.")
    rename(font, m.alias, m.style_name, version)
    save(font, out / f"metric/morvane-{m.name}.woff2", "woff2")
    return a, d, base_family


# ---- style sheets ------------------------------------------------------------------------------

@dataclass
class Face:
    family: str
    file: str
    weight: str
    style: str
    display: str
    unicode_range: str | None = None
    size_adjust: str | None = None


def face_rule(face: Face, url: str) -> str:
    fmt = "truetype" if face.file.endswith(".ttf") else "woff2"
    lines = [f'  font-family: "{face.family}";', f'  src: url("{url}") format("{fmt}");',
             f"  font-weight: {face.weight};", f"  font-style: {face.style};", f"  font-display: {face.display};"]
    if face.unicode_range:
        lines.append(f"  unicode-range: {face.unicode_range};")
    if face.size_adjust:
        lines.append(f"  size-adjust: {face.size_adjust};")
    return "@font-face {\n" + "\n".join(lines) + "\n}\n"


def base_faces(families: list[Family]) -> list[Face]:
    faces = []
    for fam in families:
        # Emoji swap in whenever they arrive: a late emoji face must not leave boxes for good.
        display = "fallback" if fam.role == "cjk" else "swap"
        for f in fam.files:
            faces.append(Face(f.family or fam.family, f.file, f.weight, f.style, display, f.unicode_range))
    return faces


def alias_faces(families: list[Family], metrics: list[Metric]) -> list[Face]:
    by_file = {f.file: f for fam in families for f in fam.files}
    mfile = {(m.alias, m.weight, m.style, m.base_file): f"metric/morvane-{m.name}.woff2" for m in metrics}
    mrange = {f"metric/morvane-{m.name}.woff2": m.unicode_range for m in metrics}
    faces: list[Face] = []

    def plain(alias, files, adjust=None, weights=None):
        for f in files:
            for w in (weights or [f.weight]):
                faces.append(Face(alias, f.file, w, f.style, "swap", f.unicode_range, adjust))

    def fam(name):
        return next(x for x in families if x.family == name).files

    def metric(alias, weight, style, base, adjust=None):
        file = mfile[(alias, weight, style, base)]
        faces.append(Face(alias, file, weight, style, "swap", mrange[file], adjust))

    os_ = {k: f"open-sans/{Path(p).stem}.woff2" for k, (p, _) in OPEN_SANS.items()}
    plain("Morvane Calibri", fam("Carlito"))
    plain("Morvane Calibri Light", fam("Carlito"), "98.79%")
    for (s, w, st), adj in zip(FOUR, ["104.93%", "102.67%", "104.10%", "101.48%"]):
        metric("Morvane Cambria", w, st, f"caladea/Caladea-{s}.ttf", adj)
    for w, key in (("300", "light"), ("350", "light"), ("400", "regular"), ("600", "semibold"), ("700", "bold")):
        faces.append(Face("Morvane Aptos", by_file[os_[key]].file, w, "normal", "swap"))
    segoe = {"300": "light", "350": "light", "400": "regular", "600": "semibold", "700": "bold"}
    for w, key in segoe.items():
        mw = OPEN_SANS[key][1]
        file = mfile[("Morvane Segoe UI", mw, "normal", os_[key])]
        faces.append(Face("Morvane Segoe UI", file, w, "normal", "swap", None, "98.21%" if key == "semibold" else None))
    faces.append(Face("Morvane Segoe UI Light", mfile[("Morvane Segoe UI", "300", "normal", os_["light"])], "400",
                      "normal", "swap"))
    faces.append(Face("Morvane Segoe UI Light", mfile[("Morvane Segoe UI", "700", "normal", os_["bold"])], "700",
                      "normal", "swap"))
    faces.append(Face("Morvane Segoe UI Semilight", os_["light"], "400", "normal", "swap"))
    faces.append(Face("Morvane Segoe UI Semilight", os_["bold"], "700", "normal", "swap"))
    faces.append(Face("Morvane Segoe UI Semibold", mfile[("Morvane Segoe UI", "600", "normal", os_["semibold"])], "400",
                      "normal", "swap", None, "98.21%"))
    faces.append(Face("Morvane Segoe UI Semibold", mfile[("Morvane Segoe UI Semibold", "700", "normal", os_["bold"])],
                      "700", "normal", "swap", None, "98.21%"))
    plain("Morvane Arial", fam("Liberation Sans"))
    for (s, w, st), adj in zip(FOUR, ["99.33%", "98.51%", "99.33%", "98.51%"]):
        metric("Morvane Trebuchet MS", w, st, f"liberation/LiberationSans-{s}.ttf", adj)
    for (s, w, st), adj in zip(DEJAVU, ["101.07%", None, "100.91%", None]):
        metric("Morvane Verdana", w, st, f"dejavu/DejaVuSans{s}.ttf", adj)
    for w, key in segoe.items():
        mw = OPEN_SANS[key][1]
        file = mfile[("Morvane Tahoma", mw, "normal", os_[key])]
        faces.append(Face("Morvane Tahoma", file, w, "normal", "swap", None, "106.72%" if w == "700" else "100.47%"))
    plain("Morvane Comic Sans MS", fam("Noto Sans"), "101.84%", ["400", "700"])
    plain("Morvane Times New Roman", fam("Liberation Serif"))
    for alias in ("Morvane Georgia", "Morvane Palatino Linotype"):
        for m in metrics:
            if m.alias == alias:
                file = f"metric/morvane-{m.name}.woff2"
                for w in ("400", "700"):
                    faces.append(Face(alias, file, w, m.style, "swap", m.unicode_range))
    plain("Morvane Courier New", fam("Liberation Mono"))
    for alias, adj in (("Morvane Lucida Console", "100.41%"), ("Morvane Consolas", "91.62%")):
        for s, w, st in FOUR:
            metric(alias, w, st, f"liberation/LiberationMono-{s}.ttf", adj)
    return faces


HEADER = "/* Generated by app/ui/tools/fonts/build.py from fontmap.json and the manifest; do not edit. */\n"


def font_css(base: list[Face], aliases: list[Face], url) -> str:
    out = [HEADER, "\n/* ---- base faces */\n"]
    out += [face_rule(f, url(f.file)) for f in base]
    out.append("\n/* ---- metric-tuned aliases (fontmap.json 'alias' -> 'base'); overrides from metrics.json */\n")
    out += [face_rule(f, url(f.file)) for f in aliases]
    return "".join(out)


def mail_base_css(rewritten: dict[str, dict[str, str]]) -> dict[str, str]:
    out = {}
    for platform, lists in rewritten.items():
        out[platform] = (f"/* Generated from the font map's base style for {platform}; do not edit. */\n"
                         f"body {{ font-family: {lists['body']}; }}\n"
                         f"pre, code, kbd, samp, tt, pre.plain-text {{ font-family: {lists['pre']}; }}\n")
    return out


# ---- main --------------------------------------------------------------------------------------

def input_digest(families: list[Family]) -> str:
    # Files of this tree (the tools, npm's packages) by their place in it and their bytes, so a copy
    # of the tree elsewhere, with its packages installed afresh, hashes the same; system files by
    # path, size and time.
    def name(p: Path) -> str:
        return str(p.relative_to(UI)) if p.is_relative_to(UI) else str(p)

    h = hashlib.sha256()
    for p in sorted({Path(__file__)} | set(TOOLS.glob("*.json")), key=name):
        h.update(name(p).encode() + b"\0" + p.read_bytes())
    for fam in families:
        for f in fam.files:
            if f.source.is_relative_to(UI):
                h.update(f"{name(f.source)}\0{sha256(f.source)}\0".encode())
            else:
                st = f.source.stat()
                h.update(f"{f.source}\0{st.st_size}\0{st.st_mtime_ns}\0".encode())
        if fam.licence_source:
            h.update(name(fam.licence_source).encode())
    return h.hexdigest()


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def sample_files(families: list[Family]) -> list[FontFile]:
    """The first file of each kind of making; for the CJK subsets a symbol slice, the smallest."""
    picked: dict[str, FontFile] = {}
    for f in (f for fam in families for f in fam.files):
        kind = f.make.split(":")[0]
        if kind == "cjk" and not f.make.endswith("-sym"):
            continue
        picked.setdefault(kind, f)
    return list(picked.values())


def build_sample(families: list[Family], out: Path) -> int:
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    emoji = next(fam for fam in families if fam.role == "emoji")
    emoji.files[:0] = emoji_part_files(npm(EMOJI_PACKAGE, EMOJI_FILE))
    jobs = sample_files(families)
    cjk = cjk_sets() if any(f.make.startswith("cjk:") for f in jobs) else {}
    with ProcessPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        list(pool.map(make_file, jobs, [out] * len(jobs), [cjk] * len(jobs)))
    by_file = {f.file: f for fam in families for f in fam.files}
    # A metric copy is made from a base file; the sample's own base file where it has one.
    metrics = metric_table(by_file)
    metric = next((m for m in metrics if (out / m.base_file).exists()), None)
    if metric is None:
        metric = metrics[0]
        base = by_file[metric.base_file]
        make_file(base, out, cjk)
    make_metric(metric, out, {fam.family: fam for fam in families})
    print(f"fonts: sample of {len(jobs)} files and one metric copy in {out}")
    return 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--force", action="store_true")
    ap.add_argument("--out", type=Path, default=UI / "public" / "fonts")
    ap.add_argument("--app-css", type=Path, default=UI / "src" / "styles" / "fonts.generated.css")
    ap.add_argument("--sample", action="store_true")
    args = ap.parse_args()
    out: Path = args.out

    families = base_families()
    missing = [str(f.source) for fam in families for f in fam.files if not f.source.exists()]
    missing += [str(fam.licence_source) for fam in families if fam.licence_source and not fam.licence_source.exists()]
    if missing:
        print("fonts: missing inputs (run scripts/setup and npm ci):\n  " + "\n  ".join(sorted(set(missing))),
              file=sys.stderr)
        return 1
    if args.sample:
        return build_sample(families, out)
    digest = input_digest(families)
    stamp = out / STAMP
    if not args.force and stamp.exists() and stamp.read_text().strip() == digest and args.app_css.exists():
        print("fonts: inputs unchanged, nothing to do")
        return 0

    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    emoji = next(fam for fam in families if fam.role == "emoji")
    emoji.files[:0] = emoji_part_files(npm(EMOJI_PACKAGE, EMOJI_FILE))
    cjk = cjk_sets()
    # The CJK subsets dominate the run time; each file is made in a process of its own.
    jobs = [f for fam in families for f in fam.files]
    with ProcessPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for f, (codepoints, rng) in zip(jobs, pool.map(make_file, jobs, [out] * len(jobs), [cjk] * len(jobs))):
            if codepoints is not None:
                f.codepoints, f.unicode_range = codepoints, rng
    for fam in families:
        if fam.licence_file:
            write_bytes(out / fam.licence_file, fam.licence_source.read_bytes())
        first = load(out / fam.files[0].file)
        fam.version = (first["name"].getDebugName(5) or "").split(";")[0].removeprefix("Version ").strip()

    by_file = {f.file: f for fam in families for f in fam.files}
    metrics = metric_table(by_file)
    fam_index = {fam.family: fam for fam in families}
    metric_family = Family("Morvane metric aliases", "metric", "metric-alias", [],
                           "per file (each keeps its base font's licence)", None, None,
                           f"derived: {GENERATED_BY}", "", "line metrics + names only")
    metric_info = []
    for m in metrics:
        a, d, base_family = make_metric(m, out, fam_index)
        file = f"metric/morvane-{m.name}.woff2"
        metric_family.files.append(FontFile(file, m.weight, m.style, out / m.base_file, unicode_range=m.unicode_range))
        base = fam_index[base_family]
        lic = base.licence
        if base.family in ("Open Sans",):
            lic = "Apache-2.0 (modified)"
        elif base.family.startswith("Liberation"):
            lic = "OFL-1.1 (modified, renamed per RFN clause)"
        metric_info.append({"alias": m.alias, "base_file": m.base_file, "ascent": float(m.ascent),
                            "descent": float(m.descent), "licence": lic, "licence_file": base.licence_file})
    metric_family.version = "1"

    base = base_faces(families)
    aliases = alias_faces(families, metrics)
    write_bytes(out / "morvane-fonts.css", font_css(base, aliases, lambda f: f).encode())
    # The application style sheet points at the same files; the bundler gives them hashed names.
    rel = os.path.relpath(out, args.app_css.parent)
    write_bytes(args.app_css, font_css(base, aliases, lambda f: f"{rel}/{f}").encode())

    for name in ("fontmap.json", "fontmap.tests.json"):
        write_bytes(out / name, (TOOLS / name).read_bytes())
    rewritten = json.loads((TOOLS / "base-style.json").read_text())["platforms"]
    for platform, css in mail_base_css(rewritten).items():
        write_bytes(out / f"mail-base-{platform}.css", css.encode())

    files_out = []
    all_families = families + [metric_family]
    total = 0
    for fam in all_families:
        entries = []
        for i, f in enumerate(fam.files):
            path = out / f.file
            f.sha256, f.bytes = sha256(path), path.stat().st_size
            total += f.bytes
            e = {"file": f.file, "weight": int(f.weight) if f.weight.isdigit() else f.weight, "style": f.style,
                 "sha256": f.sha256, "bytes": f.bytes}
            if f.unicode_range:
                e["unicode_range"] = f.unicode_range
            if f.codepoints is not None:
                e["codepoints"] = f.codepoints
            if f.family:
                e["family"] = f.family
            if fam is metric_family:
                e |= metric_info[i]
            entries.append(e)
        files_out.append({"family": fam.family, "role": fam.role, "substitutes": fam.substitutes,
                          "licence": fam.licence, "licence_file": fam.licence_file, "source": fam.source,
                          "version": fam.version, "modified": fam.modified, "files": entries})
    manifest = {"schema": 1, "generated_by": GENERATED_BY,
                "upstream_pins": {"debian": "bookworm", "npm": "app/ui/package-lock.json"},
                "total_bytes": total, "families": files_out}
    write_bytes(out / "manifest.json", (json.dumps(manifest, indent=2, ensure_ascii=False) + "\n").encode())
    write_bytes(stamp, (digest + "\n").encode())
    print(f"fonts: {sum(len(f.files) for f in all_families)} files, {total} bytes in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
