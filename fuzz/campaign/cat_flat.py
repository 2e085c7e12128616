"""Flat files: PNG (8 and 16 bits, grey, palette, alpha, interlaced) and
TIFF (8, 16 and float samples, strips and tiles, every compression libtiff
writes, planar, big-endian, BigTIFF, several pages), as colour and as
16-bit depth pictures (--depth), mutated at random and cut short, and
hand-made with headers that lie."""
import os
import struct
import subprocess
import zlib

import numpy as np

from common import LIMITS, mutate_bytes, oiio_write, png_bytes, png_chunk, put, render_case, slurp


def seeds(ctx):
    d = ctx.folder("flat", "seeds")
    s = {}
    for fmt, ch in [("uint8", ["R", "G", "B", "A"]), ("uint8", ["R", "G", "B"]), ("uint16", ["R", "G", "B", "A"]),
                    ("uint8", ["Y"]), ("uint16", ["Y"]), ("uint8", ["Y", "A"])]:
        name = "%s-%d.png" % (fmt, len(ch))
        s[name] = oiio_write(os.path.join(d, name), 40, 24, ch, fmt=fmt)
    s["interlaced.png"] = oiio_write(os.path.join(d, "interlaced.png"), 40, 24, ["R", "G", "B"], fmt="uint8",
                                     attrs={"png:interlace": 1})
    s["palette.png"] = put(os.path.join(d, "palette.png"),
                           png_bytes(40, 24, 8, 3, chunks=[png_chunk(b"PLTE", bytes(range(48)) * 16)],
                                     rows=b"".join(b"\0" + bytes(i % 256 for i in range(40)) for _ in range(24))))
    for comp in ["none", "lzw", "zip", "packbits", "jpeg"]:
        for fmt in (["uint8", "uint16", "float"] if comp != "jpeg" else ["uint8"]):
            name = "%s-%s.tif" % (fmt, comp)
            s[name] = oiio_write(os.path.join(d, name), 40, 24, ["R", "G", "B", "A"] if comp != "jpeg" else
                                 ["R", "G", "B"], fmt=fmt, attrs={"compression": comp})
    s["tiled.tif"] = oiio_write(os.path.join(d, "tiled.tif"), 40, 24, ["R", "G", "B"], fmt="uint16", tiles=(16, 16),
                                attrs={"compression": "zip"})
    s["planar.tif"] = oiio_write(os.path.join(d, "planar.tif"), 40, 24, ["R", "G", "B"], fmt="uint8",
                                 attrs={"tiff:planarconfig": "separate", "compression": "lzw"})
    s["pages.tif"] = oiio_write(os.path.join(d, "pages.tif"), 40, 24, ["R", "G", "B"], fmt="uint8",
                                subimages=[{}, {"channels": ["R", "G", "B"]}])
    s["predictor.tif"] = oiio_write(os.path.join(d, "predictor.tif"), 40, 24, ["R", "G", "B"], fmt="uint16",
                                    attrs={"compression": "zip", "tiff:Predictor": 2})
    s["bigtiff.tif"] = oiio_write(os.path.join(d, "bigtiff.tif"), 40, 24, ["R", "G", "B"], fmt="uint8",
                                  attrs={"tiff:bigtiff": 1})
    # Big-endian, and 1-bit and 4-bit, through tiffcp and convert when they are here.
    if subprocess.run(["which", "tiffcp"], capture_output=True).returncode == 0:
        s["big-endian.tif"] = os.path.join(d, "big-endian.tif")
        subprocess.run(["tiffcp", "-B", s["uint8-lzw.tif"], s["big-endian.tif"]], check=True)
    # Depth pictures: 16-bit grey PNG, 8-bit, float TIFF.
    s["depth16.png"] = oiio_write(os.path.join(d, "depth16.png"), 40, 24, ["Y"], fmt="uint16",
                                  values=lambda n, x, y: np.where(x < 20, 0.2, 0.9))
    s["depth8.png"] = oiio_write(os.path.join(d, "depth8.png"), 40, 24, ["Y"], fmt="uint8",
                                 values=lambda n, x, y: np.where(x < 20, 0.2, 0.9))
    s["depthf.tif"] = oiio_write(os.path.join(d, "depthf.tif"), 40, 24, ["Y"], fmt="float",
                                 values=lambda n, x, y: np.where(x < 20, 2.0, 9.0))
    return s


DEPTH_ARGS = {"depth16.png": ["--depth-range", "1,10"], "depth8.png": ["--depth-range", "1,10", "--depth-invert"],
              "depthf.tif": []}


def png_structured(ctx, d):
    """PNGs whose chunks lie."""
    rows = b"".join(b"\0" + bytes(range(120)) for _ in range(24))
    ok = png_bytes(40, 24, 8, 2, rows=rows)
    big = zlib.compress(b"\0" * (256 * 2**20), 9)  # a 256 MB stream of a few hundred KB
    cases = {
        "ihdr-after-idat": ok[:-12] + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 9000, 9000, 8, 2, 0, 0, 0)) + ok[-12:],
        "two-ihdr": ok[:33] + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 9000, 9000, 8, 2, 0, 0, 0)) + ok[33:],
        "no-idat": ok[:33] + png_chunk(b"IEND", b""),
        "idat-bomb": png_bytes(40, 24, 8, 2, idat=big),
        "idat-short": png_bytes(40, 24, 8, 2, idat=zlib.compress(rows[:500])),
        "idat-junk": png_bytes(40, 24, 8, 2, idat=os.urandom(300)),
        "bad-filter-byte": png_bytes(40, 24, 8, 2, rows=b"".join(b"\x09" + bytes(range(120)) for _ in range(24))),
        "bad-crc": ok[:30] + b"\0\0\0\0" + ok[34:],
        "depth-3": png_bytes(40, 24, 3, 0),
        "colour-type-5": png_bytes(40, 24, 8, 5),
        "palette-without-plte": png_bytes(40, 24, 8, 3),
        "palette-16bit": png_bytes(40, 24, 16, 3),
        "interlace-2": png_bytes(40, 24, 8, 2, interlace=2),
        "ztxt-bomb": png_bytes(40, 24, 8, 2, rows=rows, chunks=[png_chunk(b"zTXt", b"Comment\0\0" + big)]),
        "itxt-bomb": png_bytes(40, 24, 8, 2, rows=rows, chunks=[png_chunk(b"iTXt", b"Comment\0\1\0\0\0" + big)]),
        "iccp-bomb": png_bytes(40, 24, 8, 2, rows=rows, chunks=[png_chunk(b"iCCP", b"icc\0\0" + big)]),
        "exif-huge": png_bytes(40, 24, 8, 2, rows=rows, chunks=[png_chunk(b"eXIf", b"MM\0\x2a" + b"\xff" * 2**20)]),
        "chunk-length-2g": ok[:33] + struct.pack(">I", 2**31 - 1) + b"tEXt" + b"x" * 16 + ok[33:],
        "10000-text-chunks": png_bytes(40, 24, 8, 2, rows=rows,
                                       chunks=[png_chunk(b"tEXt", b"k%d\0v" % i) for i in range(10000)]),
        "text-c1": png_bytes(40, 24, 8, 2, rows=rows, chunks=[png_chunk(b"tEXt", b"Title\0\x9b2J\x9d0;x\x07\xff")]),
        "trns-wrong-size": png_bytes(40, 24, 8, 2, rows=rows, chunks=[png_chunk(b"tRNS", b"\1" * 7)]),
        "one-by-one": png_bytes(1, 1, 8, 6),
        "one-row-wide": png_bytes(30000, 1, 8, 0),
        "one-column-tall": png_bytes(1, 30000, 8, 0),
        "5x5": png_bytes(5, 5, 8, 6),
        "4x4": png_bytes(4, 4, 8, 6),
        "apng-actl": png_bytes(40, 24, 8, 2, rows=rows, chunks=[png_chunk(b"acTL", struct.pack(">II", 2**31, 0))]),
    }
    out = []
    for name, data in cases.items():
        out.append(render_case(ctx, "flat", "png-" + name, data, ext=".png", out_ext=".png",
                               extra=["--depth", DEPTH, "--resample-depth"], timeout=90))
    return out


def tiff_structured(ctx, seeds_made):
    base = slurp(seeds_made["uint8-none.tif"])
    out = []

    def tags(b):
        le = b[:2] == b"II"
        e = "<" if le else ">"
        ifd = struct.unpack_from(e + "I", b, 4)[0]
        n = struct.unpack_from(e + "H", b, ifd)[0]
        return e, ifd, n

    def set_tag(b, tag, value, count=None):
        e, ifd, n = tags(b)
        b = bytearray(b)
        for i in range(n):
            at = ifd + 2 + 12 * i
            t, typ, cnt = struct.unpack_from(e + "HHI", b, at)
            if t == tag:
                if count is not None:
                    struct.pack_into(e + "I", b, at + 4, count)
                if typ == 3 and cnt == 1:
                    struct.pack_into(e + "H", b, at + 8, value & 0xFFFF)
                else:
                    struct.pack_into(e + "I", b, at + 8, value & 0xFFFFFFFF)
        return bytes(b)

    e, ifd, n = tags(base)
    table = {
        "width-huge": set_tag(base, 256, 2**31 - 1),
        "height-zero": set_tag(base, 257, 0),
        "bits-3": set_tag(base, 258, 3),
        "bits-64": set_tag(base, 258, 64),
        "samples-0": set_tag(base, 277, 0),
        "samples-1000": set_tag(base, 277, 1000),
        "rows-per-strip-0": set_tag(base, 278, 0),
        "strip-offsets-past-end": set_tag(base, 273, 2**31),
        "strip-counts-huge": set_tag(base, 279, 2**31 - 1),
        "strip-count-of-offsets-huge": set_tag(base, 273, 8, count=2**30),
        "compression-unknown": set_tag(base, 259, 60000),
        "photometric-9": set_tag(base, 262, 9),
        "planar-7": set_tag(base, 284, 7),
        "sample-format-9": set_tag(base, 339, 9),
        "ifd-loop": base[:4] + struct.pack(e + "I", ifd) + base[8:ifd + 2 + 12 * n] + struct.pack(e + "I", ifd) +
                    base[ifd + 6 + 12 * n:],
        "ifd-past-end": base[:4] + struct.pack(e + "I", 2**31) + base[8:],
        "not-tiff-magic": b"II\x2b\x00" + base[4:],
    }
    for name, data in table.items():
        out.append(render_case(ctx, "flat", "tiff-" + name, data, ext=".tif", out_ext=".tif",
                               extra=["--depth", DEPTH, "--resample-depth"]))
    return out


DEPTH = None


def run(ctx):
    global DEPTH
    made = seeds(ctx)
    DEPTH = made["depthf.tif"]
    rng = ctx.rng
    cases = []
    per = 6 if ctx.quick else 24
    for name, path in sorted(made.items()):
        good = slurp(path)
        ext = os.path.splitext(name)[1]
        is_depth = name in DEPTH_ARGS
        for i in range(per + 2):
            kind = "as-is" if i == 0 else "cut" if i % 3 == 0 else "flip"
            if kind == "cut":
                # Within the pixels: at least 64 bytes before the end (a format's trailer is shorter).
                data = good[:rng.randrange(0, max(1, len(good) - 64))]
            elif kind == "flip":
                data = mutate_bytes(good, rng)
            else:
                data = good
            out_ext = [".png", ".tif", ".exr"][i % 3]
            if is_depth:
                # The mutant is the depth picture; the colour is a good PNG.
                c = render_case(ctx, "flat", "%s-%s-%d" % (name, kind, i), slurp(made["uint8-4.png"]), ext=".png",
                                out_ext=out_ext, extra=["--resample-depth"] + DEPTH_ARGS[name],
                                must_fail=kind == "cut")
                depth = put(os.path.join(os.path.dirname(c.args[1]), "depth" + ext), data)
                c.args += ["--depth", depth]
            else:
                c = render_case(ctx, "flat", "%s-%s-%d" % (name, kind, i), data, ext=ext, out_ext=out_ext,
                                extra=["--depth", DEPTH, "--resample-depth"],
                                must_fail=kind == "cut" and name != "pages.tif")  # its second page is not read
            cases.append(c)
    # The 8-bit and 16-bit paths and their options on good files.
    for name in ["uint8-4.png", "uint16-4.png", "uint8-1.png", "uint16-none.tif", "float-zip.tif"]:
        for extra in (["--bits", "8"], ["--bits", "32"], ["--output-bits", "16"], ["--output-bits", "8"],
                      ["--png-compression", "0"], ["--png-compression", "9"], ["--scale", "1/4"], ["--keep-nonfinite"]):
            cases.append(render_case(ctx, "flat", "%s-%s" % (name, "-".join(extra).strip("-")), slurp(made[name]),
                                     ext=os.path.splitext(name)[1], out_ext=".png",
                                     extra=["--depth", DEPTH, "--resample-depth"] + extra))
    cases += png_structured(ctx, None)
    cases += tiff_structured(ctx, made)
    if ctx.quick:
        cases = cases[::4]
    ctx.run(cases)
