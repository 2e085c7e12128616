"""Hostile colour metadata: ICC profiles made by hand (curves of every odd
shape, tags that lie, names a terminal would obey, a 60 MB profile), PNG
gAMA, cHRM, sRGB and iCCP chunks that contradict or overflow, TIFF ICC tags
and EXIF colour spaces, OpenEXR colour-space attributes and space names
given as options."""
import os
import struct
import zlib

import numpy as np

import exr
from common import oiio_write, png_bytes, png_chunk, put, render_case


def s15(v):
    return struct.pack(">i", max(-2**31, min(2**31 - 1, int(round(v * 65536)))))


def tag_curv(entries):
    return b"curv\0\0\0\0" + struct.pack(">I", len(entries)) + b"".join(struct.pack(">H", e & 0xFFFF) for e in entries)


def tag_curv_raw(count, body):
    return b"curv\0\0\0\0" + struct.pack(">I", count) + body


def tag_para(kind, params):
    return b"para\0\0\0\0" + struct.pack(">HH", kind, 0) + b"".join(s15(p) for p in params)


def tag_xyz(x, y, z):
    return b"XYZ \0\0\0\0" + s15(x) + s15(y) + s15(z)


def tag_desc(text):
    return b"desc\0\0\0\0" + struct.pack(">I", len(text) + 1) + text + b"\0" + b"\0" * 8 + b"\0" * 3 + b"\0" * 64


def icc(tags, space=b"RGB ", klass=b"mntr", version=0x02100000, size_lie=None, count_lie=None, offset_lie=None):
    """An ICC profile of `tags` ({signature: bytes})."""
    n = len(tags)
    at = 128 + 4 + 12 * n
    table, body = b"", b""
    for i, (sig, data) in enumerate(tags.items()):
        while (at + len(body)) % 4:
            body += b"\0"
        off = at + len(body)
        if offset_lie is not None and i == 0:
            off = offset_lie
        table += sig + struct.pack(">II", off, len(data))
        body += data
    total = 128 + 4 + len(table) + len(body)
    head = struct.pack(">I", size_lie if size_lie is not None else total) + b"lcms" + struct.pack(">I", version)
    head += klass + space + b"XYZ " + b"\0" * 12 + b"acsp" + b"APPL" + b"\0" * 4 + b"\0" * 8 + b"\0" * 8
    head += struct.pack(">I", 0) + s15(0.9642) + s15(1.0) + s15(0.8249) + b"lcms" + b"\0" * 16 + b"\0" * 28
    assert len(head) == 128
    return head + struct.pack(">I", count_lie if count_lie is not None else n) + table + body


def rgb_profile(trc, desc=b"a profile", g=None, b=None, space=b"RGB ", **kw):
    tags = {b"desc": tag_desc(desc), b"wtpt": tag_xyz(0.9642, 1, 0.8249),
            b"rXYZ": tag_xyz(0.4361, 0.2225, 0.0139), b"gXYZ": tag_xyz(0.3851, 0.7169, 0.0971),
            b"bXYZ": tag_xyz(0.1431, 0.0606, 0.7141), b"rTRC": trc, b"gTRC": g or trc, b"bTRC": b or trc}
    return icc(tags, space=space, **kw)


def profiles():
    srgb_table = [int(round(65535 * (((i / 1023 + 0.055) / 1.055) ** 2.4 if i / 1023 > 0.04045 else i / 1023 / 12.92)))
                  for i in range(1024)]
    nan_para = [1e30, 0, 0, 0, 0, 0, 0]
    out = {
        "gamma-1-256": rgb_profile(tag_curv([1])),
        "gamma-0": rgb_profile(tag_curv([0])),
        "gamma-255": rgb_profile(tag_curv([0xFFFF])),
        "identity-empty-curve": rgb_profile(tag_curv([])),
        "descending": rgb_profile(tag_curv([65535, 0])),
        "flat-zero": rgb_profile(tag_curv([0] * 256)),
        "random-table": rgb_profile(tag_curv(list(np.random.default_rng(7).integers(0, 65536, 4096)))),
        "srgb-table": rgb_profile(tag_curv(srgb_table)),
        "red-srgb-green-odd": rgb_profile(tag_curv(srgb_table), g=tag_curv([1]), b=tag_curv([0xFFFF])),
        "para-huge": rgb_profile(tag_para(4, nan_para)),
        "para-zero": rgb_profile(tag_para(3, [0] * 5)),
        "para-type-9": rgb_profile(tag_para(9, [2.2])),
        "para-negative-gamma": rgb_profile(tag_para(0, [-2.2])),
        "curve-count-lies": rgb_profile(tag_curv_raw(2**30, b"\0\1" * 8)),
        "tag-offset-past-end": rgb_profile(tag_curv([512]), offset_lie=2**31),
        "tag-count-huge": rgb_profile(tag_curv([512]), count_lie=2**31 - 1),
        "size-field-lies": rgb_profile(tag_curv([512]), size_lie=2**31),
        "size-field-small": rgb_profile(tag_curv([512]), size_lie=64),
        "desc-c1": rgb_profile(tag_curv([563]), desc=b"\x9b2J\x9d0;owned\x07 \xc2\x9b\xff profile"),
        "desc-long": rgb_profile(tag_curv([563]), desc=b"d" * 100000),
        "gray-space": icc({b"desc": tag_desc(b"grey"), b"kTRC": tag_curv([563])}, space=b"GRAY"),
        "cmyk-space": rgb_profile(tag_curv([563]), space=b"CMYK"),
        "link-class": rgb_profile(tag_curv([563]), klass=b"link"),
        "version-5": rgb_profile(tag_curv([563]), version=0x05000000),
        "not-a-profile": b"\0" * 300,
        "truncated": rgb_profile(tag_curv(srgb_table))[:400],
    }
    out["sixty-mb"] = rgb_profile(tag_curv_raw(30 * 2**20, np.arange(30 * 2**20, dtype=">u2").tobytes()))
    return out


def run(ctx):
    d = ctx.folder("colour", "seeds")
    depth = oiio_write(os.path.join(d, "z.exr"), 40, 24, ["Z"], fmt="float")
    with_depth = ["--depth", depth]
    rows = b"".join(b"\0" + bytes((i * 7) % 256 for i in range(120)) for _ in range(24))
    cases = []
    profs = profiles()
    for name, prof in profs.items():
        chunk = png_chunk(b"iCCP", b"campaign\0\0" + zlib.compress(prof))
        for out_ext in (".png", ".exr"):
            cases.append(render_case(ctx, "colour", "png-icc-%s%s" % (name, out_ext), png_bytes(40, 24, 8, 2, rows=rows,
                                     chunks=[chunk]), ext=".png", out_ext=out_ext, extra=with_depth + ["-v"],
                                     limit="256M", timeout=120))
        if len(prof) < 2**20:
            for out_ext in (".tif", ".exr"):
                tif = os.path.join(ctx.folder("colour", "tiff-icc"), name + ".tif")
                oiio_write(tif, 40, 24, ["R", "G", "B"], fmt="uint16", attrs={})
                import OpenImageIO as oiio
                buf = oiio.ImageBuf(tif)
                buf.specmod().attribute("ICCProfile", oiio.TypeDesc("uint8[%d]" % len(prof)), np.frombuffer(prof, np.uint8))
                buf.write(tif)
                with open(tif, "rb") as f:
                    data = f.read()
                cases.append(render_case(ctx, "colour", "tiff-icc-%s%s" % (name, out_ext), data, ext=".tif",
                                         out_ext=out_ext, extra=with_depth + ["-v"], limit="256M"))
    # PNG gAMA, cHRM and sRGB chunks.
    g = lambda v: png_chunk(b"gAMA", struct.pack(">I", v & 0xFFFFFFFF))
    chrm = lambda vals: png_chunk(b"cHRM", b"".join(struct.pack(">I", v & 0xFFFFFFFF) for v in vals))
    chunks = {
        "gama-0": [g(0)], "gama-1": [g(1)], "gama-45455": [g(45455)], "gama-100000": [g(100000)],
        "gama-max": [g(0x7FFFFFFF)], "gama-negative": [g(0x80000000)], "gama-twice": [g(45455), g(100000)],
        "gama-short": [png_chunk(b"gAMA", b"\0\1")],
        "chrm-zero": [chrm([0] * 8)], "chrm-max": [chrm([0xFFFFFFFF] * 8)], "chrm-same": [chrm([31270] * 8)],
        "srgb-intent-255": [png_chunk(b"sRGB", b"\xff")], "srgb-and-gama-1": [png_chunk(b"sRGB", b"\0"), g(1)],
        "srgb-empty": [png_chunk(b"sRGB", b"")],
        "iccp-and-srgb": [png_chunk(b"sRGB", b"\0"),
                          png_chunk(b"iCCP", b"x\0\0" + zlib.compress(profs["gamma-1-256"]))],
        "iccp-method-9": [png_chunk(b"iCCP", b"x\0\x09" + zlib.compress(profs["srgb-table"]))],
        "iccp-name-c1": [png_chunk(b"iCCP", b"\x9b\x9dname\0\0" + zlib.compress(profs["gamma-1-256"]))],
        "iccp-srgb-named": [png_chunk(b"iCCP", b"sRGB IEC61966\0\0" + zlib.compress(profs["not-a-profile"]))],
    }
    for name, cs in chunks.items():
        for depth_bits in (8, 16):
            r = rows if depth_bits == 8 else b"".join(b"\0" + bytes(240) for _ in range(24))
            for out_ext in (".png", ".exr"):
                cases.append(render_case(ctx, "colour", "png-%s-%d%s" % (name, depth_bits, out_ext),
                                         png_bytes(40, 24, depth_bits, 2, rows=r, chunks=cs), ext=".png",
                                         out_ext=out_ext, extra=with_depth + ["-v"]))
    # TIFF EXIF colour spaces.
    for v in [0, 1, 2, 0xFFFF, 0xFFFE]:
        tif = os.path.join(ctx.folder("colour", "tiff-exif"), "exif-%d.tif" % v)
        oiio_write(tif, 40, 24, ["R", "G", "B"], fmt="uint8", attrs={"Exif:ColorSpace": v})
        cases.append(render_case(ctx, "colour", "tiff-exif-%d" % v, open(tif, "rb").read(), ext=".tif",
                                 out_ext=".exr", extra=with_depth + ["-v"]))
    # OpenEXR colour attributes, and spaces named as options.
    names = [b"Gamma2.2", b"Gamma0.1", b"GammaNaN", b"Gamma1e308", b"gamma-1", b"sRGB\n", b"linear ", b"",
             b"n" * 100000, b"lin_rec709_scene", b"srgb_rec709_scene", b"ACES - ACEScg", b"raw", b"Utility - sRGB - Texture",
             b"\x9b\xff"]
    for i, n in enumerate(names):
        for attr in ("oiio:ColorSpace", "colorInteropID", "colorspace"):
            data = exr.write([exr.frame_part(attrs=[(attr, "string", n)])])
            cases.append(render_case(ctx, "colour", "exr-%s-%d" % (attr.replace(":", "-"), i), data,
                                     out_ext=[".png", ".exr"][i % 2], extra=["-v"], limit="256M"))
    options = [["--input-colorspace", "Gamma2.2"], ["--input-colorspace", "Gamma0.1"], ["--input-colorspace", "GammaNaN"],
               ["--input-colorspace", "Gamma1e-310"], ["--input-colorspace", "gamma99999999999999999999"],
               ["--input-colorspace", ""], ["--input-colorspace", "\x9b"], ["--output-colorspace", "Gamma2.2"],
               ["--output-colorspace", "Gamma5.0001"], ["--output-colorspace", "sRGB"], ["--output-colorspace", "bogus"],
               ["--output-colorspace", "x" * 100000], ["--input-colorspace", "linear", "--output-colorspace", "linear"],
               ["--ocio-display", "sRGB", "--ocio-view", "Film"], ["--output-bits", "16", "--output-colorspace", "Gamma1.8"]]
    base = exr.write([exr.frame_part()])
    for i, opt in enumerate(options):
        for out_ext in (".png", ".tif"):
            cases.append(render_case(ctx, "colour", "option-%d%s" % (i, out_ext), base, out_ext=out_ext, extra=opt,
                                     limit="256M"))
    if ctx.quick:
        cases = cases[::4]
    ctx.run(cases)
