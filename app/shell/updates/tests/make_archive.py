#!/usr/bin/env python3
# Writes a ustar archive to stdout from a JSON list of entries given as the one argument:
# {"name", "type": "file"|"dir"|"symlink"|"char", "data", "mode", "target"}.
import io, json, sys, tarfile

entries = json.loads(sys.argv[1])
out = io.BytesIO()
with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
    for e in entries:
        info = tarfile.TarInfo(e["name"])
        info.mode = e.get("mode", 0o644)
        kind = e.get("type", "file")
        data = e.get("data", "").encode()
        if kind == "file":
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
            continue
        info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "char": tarfile.CHRTYPE,
                     "hardlink": tarfile.LNKTYPE}[kind]
        info.linkname = e.get("target", "")
        tar.addfile(info)
sys.stdout.buffer.write(out.getvalue())
