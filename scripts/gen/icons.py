#!/usr/bin/env python3
"""Writes the launcher's icon in the seven sizes the window and the executable carry:
resources/icons/icon-<size>.png (32-bit RGBA) and resources/windows/launcher.ico (the
same PNG images, for the Windows resource script's icon group 3).

    scripts/gen/icons.py [ARTWORK]

ARTWORK is any picture ImageMagick reads (the logo art): it is fitted, centred, into a
transparent square. Without it a placeholder emblem is drawn. Run from anywhere; needs
ImageMagick's `convert`. The output is byte-for-byte the same on every run."""
import os
import struct
import subprocess
import sys
import tempfile

SIZES = (256, 128, 64, 48, 32, 24, 16)
MASTER = 1024
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ICONS = os.path.join(ROOT, "resources", "icons")
ICO = os.path.join(ROOT, "resources", "windows", "launcher.ico")

# No time stamps or other metadata, so that a rerun changes nothing.
PNG_OUT = ["-strip", "-define", "png:exclude-chunks=date,time", "-define", "png:color-type=6"]


def convert(*args):
    subprocess.run(["convert", *args], check=True)


def placeholder(path):
    """A rounded night-blue square with a gold rune; stands in until the logo art exists."""
    convert(
        "-size", f"{MASTER}x{MASTER}", "xc:none",
        "-fill", "#0D1933", "-draw", "roundrectangle 40,40 984,984 200,200",
        "-fill", "none", "-stroke", "#5C8DD6", "-strokewidth", "36",
        "-draw", "roundrectangle 112,112 912,912 150,150",
        "-stroke", "#E8B84A", "-strokewidth", "96",
        "-draw", "stroke-linecap round line 380,260 380,764",
        "-draw", "stroke-linecap round stroke-linejoin round polyline 660,260 400,512 660,764",
        path)


def fitted(artwork, path):
    convert(artwork, "-background", "none", "-resize", f"{MASTER}x{MASTER}", "-gravity", "center",
            "-extent", f"{MASTER}x{MASTER}", path)


def ico(images):
    """An .ico file whose entries are PNG images (Windows Vista and later read them)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, png in images:
        edge = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + entries + data


def main():
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    os.makedirs(ICONS, exist_ok=True)
    os.makedirs(os.path.dirname(ICO), exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        master = os.path.join(work, "master.png")
        if len(sys.argv) == 2:
            fitted(sys.argv[1], master)
        else:
            placeholder(master)
        images = []
        for size in SIZES:
            out = os.path.join(ICONS, f"icon-{size}.png")
            convert(master, "-filter", "Lanczos", "-resize", f"{size}x{size}", *PNG_OUT, f"PNG32:{out}")
            with open(out, "rb") as png:
                images.append((size, png.read()))
    with open(ICO, "wb") as out:
        out.write(ico(images))
    print(f"wrote {len(SIZES)} icons to {os.path.relpath(ICONS, ROOT)} and {os.path.relpath(ICO, ROOT)}")


if __name__ == "__main__":
    main()
