"""Damaged and hostile OpenEXR files, through the C core and the C++
library: every compression, scan lines, tiles and mip-maps, multi-part,
multi-view and deep files, mutated at random in their headers, offset
tables and chunks, cut short, and hand-made with huge declared sizes, odd
windows, attributes of every kind and chunks that lie."""
import os
import struct
import subprocess
import threading
import zlib

import numpy as np

import exr
from common import LIMITS, mutate_bytes, oiio_write, put, render_case, slurp
import runner

RGBAZ = ["R", "G", "B", "A", "Z"]
HALF_FLOAT = ["half"] * 4 + ["float"]


def seeds(ctx):
    """Legal files: the library's (every compression, tiles, mip-maps,
    parts, views) and our writer's (multi-part, deep)."""
    d = ctx.folder("exr", "seeds")
    out = {}
    for comp in ["none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"]:
        out["lib-" + comp] = oiio_write(os.path.join(d, comp + ".exr"), 48, 40, RGBAZ, channel_formats=HALF_FLOAT,
                                        attrs={"compression": comp})
    for comp in ["zip", "piz", "dwaa", "rle"]:
        out["lib-tiled-" + comp] = oiio_write(os.path.join(d, "tiled-" + comp + ".exr"), 48, 40, RGBAZ,
                                              channel_formats=HALF_FLOAT, tiles=(16, 16), attrs={"compression": comp})
    # A tiled mip-map, as a texture maker writes it.
    subprocess.run(["oiiotool", out["lib-zip"], "--tile", "16", "16", "-otex", os.path.join(d, "mip.exr")], check=True)
    out["lib-mip"] = os.path.join(d, "mip.exr")
    out["lib-float"] = oiio_write(os.path.join(d, "float.exr"), 48, 40, RGBAZ, fmt="float", attrs={"compression": "zips"})
    out["lib-parts"] = oiio_write(os.path.join(d, "parts.exr"), 48, 40, RGBAZ, channel_formats=HALF_FLOAT,
                                  subimages=[{"attrs": {"oiio:subimagename": "beauty", "compression": "zip"}},
                                             {"channels": ["N.X", "N.Y", "N.Z"], "format": "half",
                                              "attrs": {"oiio:subimagename": "normals", "compression": "piz"}}])
    stereo = ["left.R", "left.G", "left.B", "left.A", "left.Z", "R", "G", "B", "A", "Z"]
    out["lib-views"] = oiio_write(os.path.join(d, "views.exr"), 48, 40, stereo, fmt="half",
                                  attrs={"compression": "zip", "multiView": ["right", "left"]})
    for comp, tag in [(exr.NONE, "none"), (exr.ZIPS, "zips"), (exr.ZIP, "zip")]:
        out["raw-" + tag] = put(os.path.join(d, "raw-" + tag + ".exr"), exr.write([exr.frame_part(compression=comp)]))
    display = (0, 0, 47, 31)
    out["raw-parts"] = put(os.path.join(d, "raw-parts.exr"), exr.write(
        [exr.frame_part(name="rgba", display=display),
         exr.frame_part(name="depth2", display=display, origin=(4, 2), w=40, h=24, prefix="other.", compression=exr.ZIPS)]))
    out["raw-deep"] = put(os.path.join(d, "raw-deep.exr"), exr.write([exr.deep_part()]))
    out["raw-deep-none"] = put(os.path.join(d, "raw-deep-none.exr"), exr.write([exr.deep_part(compression=exr.NONE)]))
    deep = exr.deep_part(name="deep", w=48, h=32)
    deep.display = display
    out["raw-flat-deep"] = put(os.path.join(d, "raw-flat-deep.exr"),
                               exr.write([exr.frame_part(name="flat", display=display, prefix="flat."), deep]))
    out["raw-tiled"] = put(os.path.join(d, "raw-tiled.exr"), exr.write([exr.frame_part(tiles=(16, 16, 0))]))
    return out


def pick_output(ctx, i):
    """Most cases to EXR (the copy and encode paths), some to PNG and to --only-color."""
    k = i % 7
    if k == 5:
        return ".png", []
    if k == 6:
        return ".exr", ["--only-color"]
    return ".exr", []


def random_mutants(ctx, seeds_made):
    rng = ctx.rng
    cases = []
    per = 6 if ctx.quick else 22
    for tag, path in sorted(seeds_made.items()):
        good = slurp(path)
        try:
            lay = exr.parse(good)
            head_end = lay.header_end
            table_end = max(p["table"] + 8 * len(p["chunks"]) for p in lay.parts)
        except Exception:
            head_end, table_end = min(len(good), 400), min(len(good), 500)
        for i in range(per):
            kind = ["header", "header", "table", "chunks", "chunks", "chunks", "cut", "cut", "cut-header"][i % 9]
            if kind == "header":
                data = mutate_bytes(good, rng, lo=8, hi=head_end)
            elif kind == "table":
                data = mutate_bytes(good, rng, flips=rng.randint(1, 3), lo=head_end, hi=table_end)
            elif kind == "chunks":
                data = mutate_bytes(good, rng, lo=table_end, hi=len(good))
            elif kind == "cut":
                data = good[:rng.randrange(table_end, len(good))]
            else:
                data = good[:rng.randrange(0, head_end)]
            ext, extra = pick_output(ctx, i)
            cases.append(render_case(ctx, "exr", "%s-%s-%d" % (tag, kind, i), data, out_ext=ext, extra=extra,
                                     must_fail=kind.startswith("cut"), check=disagreement(path)))
    return cases


_references = {}
_references_lock = threading.Lock()


def same_pixels(a, b):
    with runner._reader_lock:
        return _same_pixels(a, b)


def _same_pixels(a, b):
    import OpenImageIO as oiio
    x, y = oiio.ImageBuf(a), oiio.ImageBuf(b)
    if x.nsubimages != y.nsubimages:
        return False
    for s in range(x.nsubimages):
        p, q = oiio.ImageBuf(a, s, 0), oiio.ImageBuf(b, s, 0)
        if p.spec().deep or q.spec().deep:
            continue
        u, v = p.get_pixels(oiio.FLOAT), q.get_pixels(oiio.FLOAT)
        if u is None or v is None or u.shape != v.shape or not np.array_equal(u, v, equal_nan=True):
            return False
    return True


def disagreement(seed=None):
    """A check: a file OpenImageIO (OpenEXR's C++ library) cannot read
    whole that rendered with status 0 is a finding, unless it came out as
    its seed does (an offset table rebuilt from the chunks, as the library
    itself rebuilds one)."""
    def check(case, result):
        from runner import reads_whole
        if result.status != 0:
            return []
        src = case.args[1]
        try:
            ok = reads_whole(src)
        except Exception:
            ok = False
        if ok:
            return []
        if seed:
            out = case.args[2]
            key = (seed, tuple(case.args[3:]), os.path.splitext(out)[1])
            with _references_lock:
                if key not in _references:
                    ref = os.path.join(os.path.dirname(os.path.dirname(out)), "reference" + key[2])
                    subprocess.run([case_binary[0], "render", seed, ref] + list(case.args[3:]), capture_output=True)
                    _references[key] = ref
            if os.path.exists(_references[key]) and same_pixels(_references[key], out):
                return []
        return [("disagrees", "OpenImageIO does not read the input whole, the render succeeded")]
    return check


case_binary = [None]


# ---------------------------------------------------------------- hand-made

def windows_cases(ctx):
    I32_MAX, I32_MIN = 2**31 - 1, -2**31
    shapes = {
        "negative-origin": ((-100, -50), (0, 0, 47, 31)),
        "data-outside-display": ((500, 500), (0, 0, 47, 31)),
        "display-200001": ((0, 0), (0, 0, 200000, 200000)),
        "display-1px": ((0, 0), (0, 0, 0, 0)),
        "display-reversed": ((0, 0), (47, 31, 0, 0)),
        "right-edge-of-int": ((I32_MAX - 47, 0), (0, 0, 47, 31)),
        "left-edge-of-int": ((I32_MIN, 0), (0, 0, 47, 31)),
        "bottom-edge-of-int": ((0, I32_MAX - 31), (0, 0, 47, 31)),
        "display-to-int-max": ((0, 0), (0, 0, I32_MAX, I32_MAX)),
        "display-from-int-min": ((0, 0), (I32_MIN, I32_MIN, 47, 31)),
        "display-inside-data": ((-10, -10), (0, 0, 10, 10)),
    }
    cases = []
    for name, (origin, display) in shapes.items():
        for comp, tag in [(exr.ZIP, "zip"), (exr.NONE, "none")]:
            for layered in ([], ["--layered"]):
                try:
                    data = exr.write([exr.frame_part(origin=origin, display=display, compression=comp)])
                except struct.error:
                    continue
                cases.append(render_case(ctx, "exr", "window-%s-%s%s" % (name, tag, "-layered" if layered else ""),
                                         data, extra=layered))
        cases.append(render_case(ctx, "exr", "window-%s-png" % name,
                                 exr.write([exr.frame_part(origin=origin, display=display)]), out_ext=".png"))
    return cases


def header_edit_cases(ctx):
    base = exr.write([exr.frame_part(compression=exr.ZIP)])
    lay = exr.parse(base)
    p = lay.parts[0]
    cases = []

    def at(name):
        return p["attrs"][name][1]

    for c in list(range(0, 12)) + [128, 255]:
        cases.append(render_case(ctx, "exr", "compression-%d" % c, exr.put(base, at("compression"), "<B", c)))
    for o in [1, 2, 3, 255]:
        cases.append(render_case(ctx, "exr", "line-order-%d" % o, exr.put(base, at("lineOrder"), "<B", o)))
    # Attribute size fields that lie.
    for name in ["channels", "dataWindow", "compression", "pixelAspectRatio"]:
        for size in [0, 1, 2**31 - 1, -1, -2**31, 10**6]:
            cases.append(render_case(ctx, "exr", "size-of-%s-%d" % (name, size), exr.put(base, at(name) - 4, "<i", size)))
    for v in [0.0, -1.0, float("nan"), float("inf"), 1e-30, 1e30]:
        cases.append(render_case(ctx, "exr", "pixel-aspect-%r" % v, exr.put(base, at("pixelAspectRatio"), "<f", v)))
    # The version field's flags.
    for v in [1, 3, 2 | 0x200, 2 | 0x800, 2 | 0x1000, 2 | 0x400, 0xFFFFFFFF, 2 | 0x10000]:
        cases.append(render_case(ctx, "exr", "version-%x" % v, exr.put(base, 4, "<I", v)))
    return cases


def attribute_cases(ctx):
    a = exr.attr
    big = 100 * 2**20
    table = {
        "unknown-type": [a("studioBlob", "studioOpaqueType", b"\x01\x02" * 50)],
        "unknown-type-empty": [a("studioBlob", "studioOpaqueType", b"")],
        "empty-floatvector": [a("weights", "floatvector", b"")],
        "floatvector-ragged": [a("weights", "floatvector", b"\0\0\x80?\0")],
        "stringvector-lying": [a("names", "stringvector", struct.pack("<i", 2**30) + b"abc")],
        "stringvector-negative": [a("names", "stringvector", struct.pack("<i", -5) + b"abc")],
        "preview-huge": [a("preview", "preview", struct.pack("<II", 60000, 60000) + b"\0" * 16)],
        "preview-zero": [a("preview", "preview", struct.pack("<II", 0, 0))],
        "two-dataWindows": [a("dataWindow", "box2i", exr.box2i(0, 0, 999, 999))],
        "tiles-in-scanline": [a("tiles", "tiledesc", struct.pack("<IIB", 16, 16, 0))],
        "tiles-zero": [a("tiles", "tiledesc", struct.pack("<IIB", 0, 0, 0))],
        "multiView-10000": [a("multiView", "stringvector",
                              b"".join(struct.pack("<i", 5) + b"v%04d" % i for i in range(10000)))],
        "multiView-empty-names": [a("multiView", "stringvector", struct.pack("<i", 0) * 3)],
        "multiView-duplicates": [a("multiView", "stringvector", (struct.pack("<i", 4) + b"left") * 3)],
        "view-attribute": [a("view", "string", b"left")],
        "chromaticities-nan": [a("chromaticities", "chromaticities", struct.pack("<8f", *([float("nan")] * 8)))],
        "chromaticities-singular": [a("chromaticities", "chromaticities", struct.pack("<8f", *([0.3] * 8)))],
        "chromaticities-zero": [a("chromaticities", "chromaticities", struct.pack("<8f", *([0.0] * 8)))],
        "timeCode-short": [a("timeCode", "timecode", b"\1\2")],
        "rational-zero": [a("frameRate", "rational", struct.pack("<iI", 24, 0))],
        "envmap-7": [a("envmap", "envmap", b"\x07")],
        "m44f-nan": [a("worldToCamera", "m44f", struct.pack("<16f", *([float("nan")] * 16)))],
        "deepImageState-9": [a("deepImageState", "deepImageState", b"\x09")],
        "colorspace-traversal": [a("oiio:ColorSpace", "string", b"../../../../etc/passwd")],
        "colorspace-c1": [a("oiio:ColorSpace", "string", b"\x9b2J\x9d0;owned\x07\xff")],
        "colorInteropID-odd": [a("colorInteropID", "string", b"srgb_rec709_scene\x00junk")],
        "name-c1": [a("cam\x9bera", "string", b"x")],
        "long-name-255": [a("n" * 255, "string", b"x")],
        "many-small-20000": [a("a%05d" % i, "int", struct.pack("<i", i)) for i in range(20000)],
        "comment-real-100M": [a("comments", "string", b"c" * big)],
        "camera-nan": [a("aperture", "float", struct.pack("<f", float("nan"))),
                       a("focus", "float", struct.pack("<f", float("inf"))),
                       a("effectiveFocalLength", "float", struct.pack("<f", -5.0))],
        "camera-zero": [a("aperture", "float", struct.pack("<f", 0.0)), a("focus", "float", struct.pack("<f", 0.0))],
        "lens-stamp-odd": [a("Lens", "string", b"1e999 mm")],
        "float-short": [a("aperture", "float", b"\0\0")],
        "box2i-short": [a("dataWindow", "box2i", b"\0" * 8)],
        "string-declared-2G": [b"comments\0string\0" + struct.pack("<i", 2**31 - 1) + b"tiny"],
    }
    cases = []
    for name, attrs in table.items():
        part = exr.frame_part(attrs=attrs)
        data = exr.write([part])
        limit = "512M" if "100M" in name else None
        # The copies of a real attribute within the limit: the 100M one refused under 512M or held within it.
        cases.append(render_case(ctx, "exr", "attr-" + name, data, limit=limit, timeout=120))
        if name in ("unknown-type", "empty-floatvector", "view-attribute", "multiView-duplicates", "camera-nan"):
            cases.append(render_case(ctx, "exr", "attr-" + name + "-lens", data,
                                     extra=["--lens", "--fstop", "2", "--focal-length", "50"]))
        if name in ("unknown-type", "camera-nan", "camera-zero", "lens-stamp-odd"):
            cases.append(render_case(ctx, "exr", "attr-" + name + "-lens-from-file", data, extra=["--lens"]))
    return cases


def channel_cases(ctx):
    w, h = 48, 32
    tex = exr.texture(h, w)
    table = {
        "no-channels": [],
        "only-z": [("Z", exr.FLOAT, 1, 1)],
        "no-depth": [(c, exr.HALF, 1, 1) for c in "RGBA"],
        "uint-depth": [(c, exr.HALF, 1, 1) for c in "RGBA"] + [("Z", exr.UINT, 1, 1)],
        "half-depth": [(c, exr.HALF, 1, 1) for c in "RGBA"] + [("Z", exr.HALF, 1, 1)],
        "uint-colour": [(c, exr.UINT, 1, 1) for c in "RGBA"] + [("Z", exr.FLOAT, 1, 1)],
        "duplicate": [(c, exr.HALF, 1, 1) for c in "RGBAA"] + [("Z", exr.FLOAT, 1, 1)],
        "empty-name": [(c, exr.HALF, 1, 1) for c in ["R", "G", "B", ""]] + [("Z", exr.FLOAT, 1, 1)],
        "type-3": [(c, 3, 1, 1) for c in "RGBA"] + [("Z", exr.FLOAT, 1, 1)],
        "type-negative": [(c, exr.HALF, 1, 1) for c in "RGBA"] + [("Z", -1, 1, 1)],
        "sampling-zero": [(c, exr.HALF, 1, 1) for c in "RGBA"] + [("Z", exr.FLOAT, 0, 0)],
        "sampling-negative": [(c, exr.HALF, 1, 1) for c in "RGBA"] + [("Z", exr.FLOAT, -1, 1)],
        "sampling-huge": [(c, exr.HALF, 1, 1) for c in "RGBA"] + [("Z", exr.FLOAT, 2**30, 2**30)],
        "subsampled-depth": [(c, exr.HALF, 1, 1) for c in "RGBA"] + [("Z", exr.FLOAT, 2, 2)],
        "subsampled-colour": [("R", exr.HALF, 2, 2), ("G", exr.HALF, 1, 1), ("B", exr.HALF, 1, 1),
                              ("Z", exr.FLOAT, 1, 1)],
        "sampling-not-dividing": [(c, exr.HALF, 1, 1) for c in "RGBA"] + [("Z", exr.FLOAT, 5, 3)],
        "name-c1": [(c, exr.HALF, 1, 1) for c in "RGBA"] + [(b"dep\x9bth.Z", exr.FLOAT, 1, 1)],
        "name-invalid-utf8": [(b"\xff\xfe.R", exr.HALF, 1, 1), (b"\xff\xfe.G", exr.HALF, 1, 1),
                              (b"\xff\xfe.B", exr.HALF, 1, 1), ("Z", exr.FLOAT, 1, 1)],
        "name-300": [(c, exr.HALF, 1, 1) for c in "RGBA"] + [("L" * 300 + ".Z", exr.FLOAT, 1, 1)],
        "channels-1000": [("c%04d" % i, exr.HALF, 1, 1) for i in range(1000)] + [("Z", exr.FLOAT, 1, 1)],
        "two-layers": [(p + c, exr.HALF, 1, 1) for p in ("a.Combined.", "b.Combined.") for c in "RGBA"]
                      + [("Z", exr.FLOAT, 1, 1)],
        "depth-is-normal": [(c, exr.HALF, 1, 1) for c in "RGBA"] + [("N.X", exr.FLOAT, 1, 1), ("N.Y", exr.FLOAT, 1, 1),
                                                                    ("N.Z", exr.FLOAT, 1, 1)],
    }
    cases = []
    for name, chans in table.items():
        px = {}
        for c in chans:
            cname, ptype, xs, ys = c
            xs1, ys1 = max(1, xs) if xs < 2**20 else 1, max(1, ys) if ys < 2**20 else 1
            arr = np.resize(tex, (max(1, -(-h // ys1)), max(1, -(-w // xs1)))) + 2
            px[cname] = arr
        part = exr.Part(chans, (0, 0, w - 1, h - 1), compression=exr.ZIPS, pixels=px)
        try:
            data = exr.write([part])
        except Exception:
            # The writer cannot lay these: the header alone, with an empty table.
            data = b"\x76\x2f\x31\x01" + struct.pack("<I", 2 | 0x400) + part.header(False) + \
                struct.pack("<Q", 0) * part.chunk_count()
        cases.append(render_case(ctx, "exr", "channels-" + name, data))
        if name in ("subsampled-depth", "uint-depth", "half-depth", "name-c1", "two-layers"):
            cases.append(render_case(ctx, "exr", "channels-" + name + "-probe", data))
            c = cases[-1]
            c.args = ["probe", c.args[1]]
            c.expect_output = []
            cases.append(render_case(ctx, "exr", "channels-" + name + "-v", data, extra=["-v"]))
    return cases


def chunk_cases(ctx):
    cases = []
    part = exr.frame_part(compression=exr.ZIP)
    seed_zip = put(os.path.join(ctx.folder("exr", "seeds"), "chunk-seed.exr"), exr.write([part]))
    raw_lines = [b"".join(part._line_bytes(y) for y in range(y0, y0 + 16)) for y0 in (0, 16)]

    def with_chunk(i, data, y=None):
        def hook(_, chunks):
            chunks = list(chunks)
            yy = struct.unpack_from("<i", chunks[i])[0] if y is None else y
            chunks[i] = struct.pack("<ii", yy, len(data)) + data
            return chunks
        return exr.write([part], chunk_hook=hook)

    raw = raw_lines[1]
    bomb = zlib.compress(b"\0" * (64 * 2**20), 9)
    table = {
        "inflates-short": zlib.compress(raw[:-100]),
        "inflates-long": zlib.compress(raw + b"\0" * 4096),
        "inflates-junk": zlib.compress(bytes(len(raw))),
        "bomb-64M": bomb,
        "stored-raw": raw,
        "random-raw-size": os.urandom(len(raw)),
        "random-short": os.urandom(200),
        "empty": b"",
        "trailing-bytes": exr.zip_pack(raw) + b"\x11" * 50,
    }
    for name, data in table.items():
        cases.append(render_case(ctx, "exr", "chunk-" + name, with_chunk(1, data), check=disagreement(seed_zip)))
    for y in [7, -16, 2**31 - 1, 0, 32, -2**31]:
        cases.append(render_case(ctx, "exr", "chunk-row-%d" % y, with_chunk(1, exr.zip_pack(raw), y), check=disagreement(seed_zip)))
    good = exr.write([part])
    lay = exr.parse(good)
    t = lay.parts[0]["table"]
    first, second = lay.parts[0]["chunks"]
    for name, (a, b) in {"offsets-zero": (0, 0), "offsets-into-header": (10, 20), "offsets-same": (first, first),
                         "offsets-past-end": (first, 2**40), "offsets-swapped": (second, first),
                         "offsets-negative": (2**64 - 1, 2**63)}.items():
        cases.append(render_case(ctx, "exr", "chunk-" + name, exr.put(good, t, "<QQ", a, b), check=disagreement(seed_zip)))
    for size in [0, -1, 2**31 - 1, len(good)]:
        cases.append(render_case(ctx, "exr", "chunk-size-%d" % size, exr.put(good, second + 4, "<i", size)))
    # Multi-part chunks that name another part.
    display = (0, 0, 47, 31)
    two = [exr.frame_part(name="a", display=display), exr.frame_part(name="b", display=display, prefix="b.")]
    for pn in [1, 2, 7, -1, 2**31 - 1]:
        def hook(i, chunks, pn=pn):
            if i == 0:
                chunks = list(chunks)
                chunks[0] = struct.pack("<i", pn) + chunks[0][4:]
            return chunks
        cases.append(render_case(ctx, "exr", "chunk-part-number-%d" % pn, exr.write(two, chunk_hook=hook)))
    # Tiles whose coordinates or levels lie.
    tiled = exr.frame_part(tiles=(16, 16, 0), compression=exr.ZIPS)
    for name, fields in {"tile-x-99": (99, 0, 0, 0), "tile-level-1": (0, 0, 1, 1), "tile-negative": (-1, -1, 0, 0),
                         "tile-duplicate": (1, 0, 0, 0)}.items():
        def hook(_, chunks, fields=fields):
            chunks = list(chunks)
            chunks[0] = struct.pack("<iiii", *fields) + chunks[0][16:]
            return chunks
        cases.append(render_case(ctx, "exr", "chunk-" + name, exr.write([tiled], chunk_hook=hook)))
    for name, tiles in {"tile-1x1": (1, 1, 0), "tile-huge": (2**31 - 1, 2**31 - 1, 0), "tile-0": (0, 16, 0),
                        "tile-mode-9": (16, 16, 9), "tile-ripmap": (16, 16, 2)}.items():
        p = exr.frame_part(tiles=tiles if tiles[0] and tiles[0] < 2**20 and tiles[2] == 0 else (16, 16, 0),
                           compression=exr.ZIPS)
        data = exr.write([p])
        lay2 = exr.parse(data)
        data = exr.put(data, lay2.parts[0]["attrs"]["tiles"][1], "<IIB", *tiles)
        cases.append(render_case(ctx, "exr", "header-" + name, data))
    return cases


def deep_cases(ctx):
    cases = []
    base = exr.deep_part(compression=exr.NONE)

    def with_counts(counts, unpacked=None, table_size=None, data_size=None, chunk=0):
        p = exr.deep_part(compression=exr.NONE)

        def hook(_, chunks):
            chunks = list(chunks)
            c = chunks[chunk]
            y, pt, pd, up = struct.unpack_from("<iQQQ", c)
            body = c[28:]
            table = np.frombuffer(body[:pt], "<i4").copy()
            if counts is not None:
                table = counts(table)
            tb = table.astype("<i4").tobytes()
            chunks[chunk] = struct.pack("<iQQQ", y, table_size if table_size is not None else len(tb),
                                        data_size if data_size is not None else pd,
                                        unpacked if unpacked is not None else up) + tb + body[pt:]
            return chunks
        return exr.write([p], chunk_hook=hook)

    table = {
        "counts-decreasing": dict(counts=lambda t: t[::-1].copy()),
        "counts-huge": dict(counts=lambda t: np.where(np.arange(t.size) == t.size - 1, 2**31 - 1, t)),
        "counts-negative": dict(counts=lambda t: t - 5),
        "counts-zero": dict(counts=lambda t: t * 0),
        "unpacked-huge": dict(counts=None, unpacked=2**62),
        "unpacked-zero": dict(counts=None, unpacked=0),
        "table-size-huge": dict(counts=None, table_size=2**40),
        "data-size-huge": dict(counts=None, data_size=2**40),
        "data-size-zero": dict(counts=None, data_size=0),
    }
    for name, kw in table.items():
        cases.append(render_case(ctx, "exr", "deep-" + name, with_counts(**kw)))
    w, h = 24, 16
    chans_no_z = [(c, exr.HALF, 1, 1) for c in "RGBA"]
    p = exr.deep_part()
    p.channels = chans_no_z
    cases.append(render_case(ctx, "exr", "deep-no-depth", exr.write([p])))
    p = exr.deep_part()
    p.pixels["Z"][::3] = np.nan
    cases.append(render_case(ctx, "exr", "deep-nan-depths", exr.write([p])))
    p = exr.deep_part(max_samples=200)
    cases.append(render_case(ctx, "exr", "deep-200-samples", exr.write([p])))
    p = exr.deep_part()
    p.kind = "deeptile"
    cases.append(render_case(ctx, "exr", "deep-type-deeptile-scanline-chunks", exr.write([p])))
    p = exr.deep_part()
    p.kind = "deepscanline"
    data = exr.write([p], version=2)  # deep parts in a file that says it has none
    cases.append(render_case(ctx, "exr", "deep-version-flag-missing", data))
    display = (0, 0, 47, 31)
    for name, parts in {
        "two-deep-parts": [exr.deep_part(name="a", w=48, h=32), exr.deep_part(name="b", w=48, h=32, seed=5)],
        "deep-then-flat": [exr.deep_part(name="d", w=48, h=32), exr.frame_part(name="f", prefix="f.")],
        "deep-part-offset": [exr.frame_part(name="f"), exr.deep_part(name="d", w=20, h=10)],
    }.items():
        for q in parts:
            q.display = display
        if name == "deep-part-offset":
            parts[1].window = (30, 25, 49, 34)
        for extra in ([], ["--layered"], ["--lens", "--fstop", "2", "--focal-length", "50", "--focus-distance", "5"]):
            cases.append(render_case(ctx, "exr", "multipart-" + name + ("-" + extra[0][2:] if extra else ""),
                                     exr.write(parts), extra=extra))
    # Multi-part headers that lie.
    mk = lambda **kw: exr.frame_part(display=display, **kw)
    for name, parts in {
        "names-duplicate": [mk(name="a"), mk(name="a", prefix="b.")],
        "names-missing": [mk(name=None), mk(name=None, prefix="b.")],
        "names-empty": [mk(name=""), mk(name="", prefix="b.")],
        "type-unknown": [mk(name="a", kind="frobnicated"), mk(name="b", prefix="b.")],
        "parts-300": [exr.frame_part(name="p%03d" % i, w=4, h=4, display=(0, 0, 3, 3), prefix="p%03d." % i)
                      for i in range(300)],
        "views-mismatched-windows": [mk(name="l", attrs=[("view", "string", b"left")]),
                                     exr.frame_part(name="r", display=display, w=20, h=10, origin=(-5, -5),
                                                    attrs=[("view", "string", b"right")])],
    }.items():
        cases.append(render_case(ctx, "exr", "multipart-" + name, exr.write(parts), timeout=120))
    return cases


def run(ctx):
    case_binary[0] = ctx.bin
    made = seeds(ctx)
    cases = []
    # Each seed as it is (it must render), to PNG and EXR.
    for tag, path in sorted(made.items()):
        cases.append(render_case(ctx, "exr", "seed-" + tag, slurp(path)))
        cases.append(render_case(ctx, "exr", "seed-" + tag + "-png", slurp(path), out_ext=".png"))
    cases += random_mutants(ctx, made)
    cases += windows_cases(ctx)
    cases += header_edit_cases(ctx)
    cases += attribute_cases(ctx)
    cases += channel_cases(ctx)
    cases += chunk_cases(ctx)
    cases += deep_cases(ctx)
    if ctx.quick:
        cases = cases[::4]
    ctx.run(cases)
