"""What the categories share: small legal files made by OpenImageIO, a case
that renders one input into a folder holding an old output, and the
mutations of bytes."""
import os
import struct
import zlib

import numpy as np

from runner import Case

LIMITS = ["64M", "128M", "256M", "1G"]
RENDER = ["-q", "--max-radius", "3", "--focal-plane", "5"]


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def oiio_write(path, w, h, channels, fmt="half", attrs=None, tiles=None, subimages=None, channel_formats=None,
               values=None):
    """A small picture through OpenImageIO: a texture in the colour, depth in
    two bands in a channel named Z (when listed)."""
    import OpenImageIO as oiio
    specs = []
    for sub in (subimages or [dict()]):
        names = sub.get("channels", channels)
        spec = oiio.ImageSpec(w, h, len(names), sub.get("format", fmt))
        spec.channelnames = tuple(names)
        if channel_formats and len(channel_formats) == len(names):
            spec.channelformats = tuple(oiio.TypeDesc(t) for t in channel_formats)
        if "A" in names:
            spec.alpha_channel = names.index("A")
        if "Z" in names:
            spec.z_channel = names.index("Z")
        if tiles:
            spec.tile_width, spec.tile_height = tiles
        for k, v in {**(attrs or {}), **sub.get("attrs", {})}.items():
            if isinstance(v, (list, tuple)):
                spec.attribute(k, oiio.TypeDesc("string[%d]" % len(v)), tuple(v))
            else:
                spec.attribute(k, v)
        specs.append(spec)
    out = oiio.ImageOutput.create(path)
    if not out:
        raise RuntimeError(oiio.geterror())
    ok = out.open(path, tuple(specs)) if len(specs) > 1 else out.open(path, specs[0], "create")
    if not ok:
        raise RuntimeError(out.geterror())
    for i, spec in enumerate(specs):
        if i:
            out.open(path, spec, "AppendSubimage")
        y, x = np.mgrid[0:h, 0:w]
        px = np.zeros((h, w, spec.nchannels), np.float32)
        for c, name in enumerate(spec.channelnames):
            if values is not None:
                px[..., c] = values(name, x, y)
            elif name.endswith("Z") or name in ("depth", "Pz"):
                px[..., c] = np.where(x < w // 2, 2.0, 10.0)
            elif name.endswith("A"):
                px[..., c] = 1.0
            else:
                px[..., c] = ((x * 7 + y * 13 + c * 5) % 17) / 16.0
        if not out.write_image(px):
            raise RuntimeError(out.geterror())
    out.close()
    return path


def mutate_bytes(data, rng, flips=None, lo=0, hi=None):
    b = bytearray(data)
    hi = len(b) if hi is None else hi
    if hi <= lo:
        return bytes(b)
    for _ in range(flips or rng.randint(1, 8)):
        b[rng.randrange(lo, hi)] = rng.randrange(256)
    return bytes(b)


def render_case(ctx, category, name, data, ext=".exr", out_ext=".exr", extra=(), limit=None, must_fail=False,
                old_output=True, check=None, timeout=60, input_name=None, statuses=(0, 1, 2)):
    """A case: `data` written as the input in a folder of its own, rendered
    into an output folder that holds an old output under the output's name."""
    d = ctx.folder(category, name)
    ind, outd = os.path.join(d, "in"), os.path.join(d, "out")
    os.makedirs(ind, exist_ok=True), os.makedirs(outd, exist_ok=True)
    src = put(os.path.join(ind, input_name or ("input" + ext)), data) if data is not None else None
    out = os.path.join(outd, "output" + out_ext)
    if old_output:
        put(out, b"the old output, which a failed run must leave as it is\n")
    limit = limit or ctx.rng.choice(LIMITS)
    quiet = [] if "-v" in extra else ["-q"]
    args = ["render", src, out] + quiet + RENDER[1:] + ["--max-memory", limit] + list(extra)
    return Case(category, name, args, d, inputs=[ind], outputs=[outd], expect_output=[out], must_fail=must_fail,
                check=check, timeout=timeout, statuses=statuses)


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_bytes(w, h, depth=8, colour=6, rows=None, chunks=(), interlace=0, idat=None):
    """A PNG of our own making, with extra chunks before IDAT."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour, 3)
    if rows is None:
        bpp = max(1, channels * depth // 8)
        line = bytes(((i * 37) & 0xFF) for i in range(w * bpp))
        rows = b"".join(b"\0" + line for _ in range(h))
    ihdr = struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, interlace)
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
    for c in chunks:
        out += c
    out += png_chunk(b"IDAT", zlib.compress(rows) if idat is None else idat)
    return out + png_chunk(b"IEND", b"")
