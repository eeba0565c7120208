"""The licence texts written from the front-end's build: the generator on a small fixture, and
the real build's resource folder against the bundle's own lists."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOL = Path(__file__).resolve().parent.parent / "tools" / "bundle_licences.py"


def run_tool(ui: Path, share: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(TOOL), "--ui", str(ui), "--share", str(share)],
                          capture_output=True, text=True)


class Generator(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = Path(self.tmp.name)
        self.ui, self.share = root / "ui", root / "share"
        self.package("plain", "MIT", {"LICENSE.md": "plain's own text"})
        self.package("@scope/lib", "Apache-2.0", {})  # no file of its own: the common licence text
        self.package("bare", "MIT", {})
        fonts = self.ui / "dist" / "fonts"
        (fonts / "face").mkdir(parents=True)
        (fonts / "face" / "OFL.txt").write_text("face's licence")
        (fonts / "manifest.json").write_text(json.dumps({"families": [
            {"family": "Some Face", "licence": "OFL-1.1 (RFN 'Some')", "licence_file": "face/OFL.txt"},
            {"family": "Derived aliases", "licence": "per file", "licence_file": None}]}))

    def tearDown(self):
        self.tmp.cleanup()

    def package(self, name, licence, files):
        d = self.ui / "node_modules" / name
        d.mkdir(parents=True)
        (d / "package.json").write_text(json.dumps({"name": name, "license": licence}))
        for f, text in files.items():
            (d / f).write_text(text)

    def bundle(self, *names):
        meta = self.ui / "dist-meta"
        meta.mkdir(exist_ok=True)
        licences = {"plain": "MIT", "@scope/lib": "Apache-2.0", "bare": "MIT"}
        (meta / "bundled-packages.json").write_text(json.dumps([{"name": n, "license": licences[n]} for n in names]))

    def listing(self, folder):
        return sorted(p.name for p in (self.share / folder).iterdir())

    def test_each_bundled_package_and_font_gets_its_text_and_a_package_that_leaves_goes(self):
        self.bundle("plain", "@scope/lib")
        self.assertEqual(run_tool(self.ui, self.share).returncode, 0)
        self.assertEqual(self.listing("licences"), ["plain__MIT.txt", "scope_lib__Apache-2.0.txt"])
        self.assertEqual((self.share / "licences" / "plain__MIT.txt").read_text(), "plain's own text")
        self.assertIn("Apache License", (self.share / "licences" / "scope_lib__Apache-2.0.txt").read_text())
        self.assertEqual(self.listing("fonts-licences"), ["Some_Face__OFL-1.1.txt"])
        # A file put there by the build's other step stays; the package that left the bundle goes.
        (self.share / "licences" / "zlib__Zlib.txt").write_text("zlib")
        self.bundle("plain")
        self.assertEqual(run_tool(self.ui, self.share).returncode, 0)
        self.assertEqual(self.listing("licences"), ["plain__MIT.txt", "zlib__Zlib.txt"])

    def test_a_bundled_package_without_any_licence_text_fails_the_build(self):
        self.bundle("plain", "bare")
        r = run_tool(self.ui, self.share)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no licence text for the bundled npm package bare", r.stderr)


@unittest.skipUnless(os.environ.get("MORVANE_SHARE_DIR"), "needs the build's resource folder")
class Built(unittest.TestCase):
    def test_the_resource_folder_lists_what_the_bundle_ships(self):
        share = Path(os.environ["MORVANE_SHARE_DIR"])
        ui = Path(os.environ["MORVANE_UI_DIR"])
        packages = json.loads((ui / "dist-meta" / "bundled-packages.json").read_text())
        names = {p["name"] for p in packages}
        # The editor toolkit and the list are in the bundle, and so in the list.
        self.assertTrue({"@tiptap/core", "prosemirror-view", "react", "@tanstack/react-virtual"} <= names, names)
        listed = {p.name for p in (share / "licences").iterdir()}
        for p in packages:
            stem = p["name"].removeprefix("@").replace("/", "_")
            self.assertIn(f"{stem}__{p['license']}.txt", listed)
        fonts = {p.name for p in (share / "fonts-licences").iterdir()}
        manifest = json.loads((ui / "dist" / "fonts" / "manifest.json").read_text())
        for f in manifest["families"]:
            if f.get("licence_file"):
                self.assertTrue(any(n.startswith(f["family"].replace(" ", "_") + "__") for n in fonts), f["family"])


if __name__ == "__main__":
    unittest.main()
