#!/usr/bin/env python3
"""Makes the bundle icon tonwart.icns from the drawing packaging/tonwart.svg.

Run by hand after changing the drawing (needs rsvg-convert, Debian package librsvg2-bin):
    packaging/macos/make_icns.py
The result is kept in the repository, so building on a Mac needs no image tools.
"""
import pathlib
import struct
import subprocess
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent / "tonwart.svg"
TARGET = HERE / "tonwart.icns"

# Element types that hold PNG data, with their pixel sizes (the @2x ones share a size with a 1x one).
ELEMENTS = [("icp4", 16), ("icp5", 32), ("ic11", 32), ("ic12", 64), ("ic07", 128),
            ("ic13", 256), ("ic08", 256), ("ic14", 512), ("ic09", 512), ("ic10", 1024)]


def render(size: int, folder: pathlib.Path) -> bytes:
    out = folder / f"{size}.png"
    if not out.exists():
        subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-o", str(out), str(SOURCE)],
                       check=True)
    return out.read_bytes()


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        body = b""
        for kind, size in ELEMENTS:
            png = render(size, pathlib.Path(tmp))
            body += kind.encode("ascii") + struct.pack(">I", 8 + len(png)) + png
    TARGET.write_bytes(b"icns" + struct.pack(">I", 8 + len(body)) + body)
    print(f"{TARGET}: {TARGET.stat().st_size} bytes")


if __name__ == "__main__":
    main()
