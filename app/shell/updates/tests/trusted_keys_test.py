"""No build trusts an update key whose secret half lies in the repository.

The keys that builds trust are the MORVANE_UPDATE_PUBKEY values of CMakePresets.json (and the
files it includes) and the value this build tree was configured with. The secret keys are the
minisign secret keys found anywhere in the repository's files: as key files, or as their base64
lines (or the base64 of a whole key file) inside other files. An unencrypted secret key gives its
public half away; an encrypted one is matched by the public key file beside it.

Run by CTest with MORVANE_SOURCE_DIR, MORVANE_CONFIGURED_UPDATE_KEY and MORVANE_MINISIGN set.
"""

import base64
import binascii
import json
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

BASE64_RUN = re.compile(rb"[A-Za-z0-9+/]{40,}={0,2}")
SKIPPED_FOLDERS = {".git", "node_modules", "build", "dist"}
MAX_FILE_BYTES = 4 << 20


def b64(data):
    try:
        return base64.b64decode(data, validate=True)
    except (binascii.Error, ValueError):
        return None


def public_key_of_file_text(text):
    """(key id, public key) of a minisign public key file's text, or None."""
    for line in text.splitlines():
        raw = b64(line.strip())
        if raw and len(raw) == 42 and raw[:2] == b"Ed":
            return raw[2:10], raw[10:42]
    return None


def public_key_of_setting(setting):
    """(key id, public key) of a MORVANE_UPDATE_PUBKEY value (base64 of the key file), or None."""
    raw = b64(setting.strip().encode())
    return public_key_of_file_text(raw) if raw else None


def secret_blob(raw):
    """The decoded bytes of a minisign secret key line, or None."""
    if raw and len(raw) == 158 and raw[:2] == b"Ed" and raw[2:4] in (b"\0\0", b"Sc") and raw[4:6] == b"B2":
        return raw
    return None


def secrets_in(data, path):
    """(key id, public key or None, path) of every secret key in `data`, the bytes of `path`."""
    found = []
    for run in BASE64_RUN.findall(data):
        raw = b64(run)
        if raw is None:
            continue
        blob = secret_blob(raw)
        if blob is None and b"\n" in raw:
            found += secrets_in(raw, path)  # the base64 of a whole key file
            continue
        if blob is None:
            continue
        if blob[2:4] == b"\0\0":
            keynum = blob[54:158]  # key id, the Ed25519 secret key (seed and public key), checksum
            found.append((keynum[:8], keynum[8 + 32 : 8 + 64], path))
        else:
            beside = path.with_suffix(".pub")
            pk = public_key_of_file_text(beside.read_bytes()) if beside.is_file() else None
            found.append((pk[0], pk[1], path) if pk else (None, None, path))
    return found


def repository_files(root):
    try:
        out = subprocess.run(
            ["git", "-C", str(root), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            check=True,
            capture_output=True,
        ).stdout
        return [root / p.decode() for p in out.split(b"\0") if p]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for folder, subfolders, names in os.walk(root):
            subfolders[:] = [d for d in subfolders if d not in SKIPPED_FOLDERS and not d.startswith("build")]
            files += [Path(folder) / n for n in names]
        return files


def committed_secrets(root):
    found = []
    for path in repository_files(root):
        try:
            if not path.is_file() or path.is_symlink() or path.stat().st_size > MAX_FILE_BYTES:
                continue
            found += secrets_in(path.read_bytes(), path)
        except OSError:
            continue
    return found


def preset_keys(presets_file, seen=None):
    """(where, setting) of every MORVANE_UPDATE_PUBKEY in a presets file and the files it includes."""
    seen = set() if seen is None else seen
    presets_file = presets_file.resolve()
    if presets_file in seen or not presets_file.is_file():
        return []
    seen.add(presets_file)
    doc = json.loads(presets_file.read_text())
    keys = []
    for preset in doc.get("configurePresets", []):
        value = preset.get("cacheVariables", {}).get("MORVANE_UPDATE_PUBKEY")
        if isinstance(value, dict):
            value = value.get("value")
        if isinstance(value, str) and value.strip():
            keys.append((f"{presets_file.name}: preset {preset.get('name')}", value))
    for included in doc.get("include", []):
        keys += preset_keys(presets_file.parent / included, seen)
    return keys


def violations(root, configured=""):
    """Texts naming each trusted key whose secret lies in the repository under `root`."""
    trusted = preset_keys(root / "CMakePresets.json")
    if configured.strip():
        trusted.append(("this build's MORVANE_UPDATE_PUBKEY", configured))
    secrets = committed_secrets(root)
    out = []
    for where, setting in trusted:
        pk = public_key_of_setting(setting)
        if pk is None:
            continue
        for key_id, public, path in secrets:
            if public == pk[1] or (key_id is not None and key_id == pk[0]):
                out.append(f"{where} trusts key {pk[0][::-1].hex().upper()}, whose secret is {path.relative_to(root)}")
    return out


class TrustedKeys(unittest.TestCase):
    def test_no_build_trusts_a_key_whose_secret_is_in_the_repository(self):
        root = Path(os.environ["MORVANE_SOURCE_DIR"])
        self.assertEqual(violations(root, os.environ.get("MORVANE_CONFIGURED_UPDATE_KEY", "")), [])

    def test_the_check_finds_a_committed_secret(self):
        minisign = os.environ.get("MORVANE_MINISIGN", "minisign")
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            keys = root / "keys"
            keys.mkdir()
            subprocess.run(
                [minisign, "-G", "-W", "-f", "-p", str(keys / "k.pub"), "-s", str(keys / "k.key")],
                check=True,
                capture_output=True,
            )
            setting = base64.b64encode((keys / "k.pub").read_bytes()).decode()
            other = root / "other"
            other.mkdir()
            subprocess.run(
                [minisign, "-G", "-W", "-f", "-p", str(other / "o.pub"), "-s", str(other / "o.key")],
                check=True,
                capture_output=True,
            )
            other_setting = base64.b64encode((other / "o.pub").read_bytes()).decode()
            secret = (keys / "k.key").read_bytes()
            (keys / "k.pub").unlink()
            (other / "o.key").unlink()
            presets = {"version": 6, "configurePresets": [{"name": "p", "cacheVariables": {"X": "1"}}]}

            def presets_with(value):
                presets["configurePresets"][0]["cacheVariables"]["MORVANE_UPDATE_PUBKEY"] = value
                (root / "CMakePresets.json").write_text(json.dumps(presets))

            presets_with(setting)
            self.assertEqual(len(violations(root)), 1)
            # The preset trusts another key (whose secret is elsewhere), or the build tree does.
            presets_with(other_setting)
            self.assertEqual(violations(root), [])
            self.assertEqual(len(violations(root, setting)), 1)
            # The secret inside another file: its line, or the base64 of the whole key file.
            presets_with({"type": "STRING", "value": setting})
            (keys / "k.key").unlink()
            line = secret.splitlines()[1].decode()
            (root / "test.cpp").write_text(f'const char* kSecret = "{line}";\n')
            self.assertEqual(len(violations(root)), 1)
            (root / "test.cpp").write_text(f'const char* kSecret = "{base64.b64encode(secret).decode()}";\n')
            self.assertEqual(len(violations(root)), 1)
            (root / "test.cpp").unlink()
            self.assertEqual(violations(root), [])


if __name__ == "__main__":
    unittest.main()
