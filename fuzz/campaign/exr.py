"""OpenEXR files byte by byte: a writer that puts down whatever header and
chunks it is told (legal layouts and hostile ones alike), and a reader of a
file's structure (attributes, offset tables, chunk leaders) for mutating a
file a library wrote.

Only what the campaign needs: scan lines, one-level tiles and deep scan
lines, uncompressed, ZIPS and ZIP chunks; every other compression comes from
files OpenImageIO writes.
"""
import struct
import zlib

import numpy as np

NONE, RLE, ZIPS, ZIP, PIZ, PXR24, B44, B44A, DWAA, DWAB = range(10)
LINES = {NONE: 1, RLE: 1, ZIPS: 1, ZIP: 16, PIZ: 32, PXR24: 16, B44: 32, B44A: 32, DWAA: 32, DWAB: 256}
UINT, HALF, FLOAT = 0, 1, 2
DTYPE = {UINT: np.dtype("<u4"), HALF: np.dtype("<f2"), FLOAT: np.dtype("<f4")}


def attr(name, type_name, value):
    return name.encode() + b"\0" + type_name.encode() + b"\0" + struct.pack("<i", len(value)) + value


def box2i(x0, y0, x1, y1):
    return struct.pack("<iiii", x0, y0, x1, y1)


def chlist(channels):
    """channels: (name, pixel type, x sampling, y sampling) in any order."""
    out = b""
    for name, ptype, xs, ys in channels:
        n = name if isinstance(name, bytes) else name.encode()
        out += n + b"\0" + struct.pack("<iB3xii", ptype, 0, xs, ys)
    return out + b"\0"


def zip_pack(raw, level=4):
    """OpenEXR's ZIP: bytes interleaved, a delta predictor, then zlib; stored raw when that is no smaller."""
    a = np.frombuffer(raw, np.uint8)
    if a.size == 0:
        return b""
    t = np.concatenate([a[0::2], a[1::2]])
    d = t.copy()
    d[1:] = (t[1:].astype(np.int32) - t[:-1].astype(np.int32) + 128) & 0xFF
    z = zlib.compress(d.tobytes(), level)
    return z if len(z) < len(raw) else raw


def zip_unpack(z, size):
    d = np.frombuffer(zlib.decompress(z), np.uint8)
    t = (np.cumsum(np.concatenate([[d[0]], d[1:].astype(np.int64) - 128])) & 0xFF).astype(np.uint8)
    half = (t.size + 1) // 2
    out = np.empty(t.size, np.uint8)
    out[0::2] = t[:half]
    out[1::2] = t[half:]
    return out.tobytes()[:size]


class Part:
    """One part: its header and pixels. `pixels` maps a channel's name to a
    2-D array over the data window (subsampled channels: over their samples);
    a deep part has `counts` (h x w) and per channel a flat array of samples
    in pixel order."""

    def __init__(self, channels, window, display=None, compression=ZIP, kind="scanlineimage", name=None,
                 tiles=None, attrs=(), line_order=0, pixels=None, counts=None, required=True):
        self.channels = channels
        self.window = window
        self.display = display or window
        self.compression = compression
        self.kind = kind
        self.name = name
        self.tiles = tiles  # (x size, y size, mode byte)
        self.attrs = list(attrs)
        self.line_order = line_order
        self.pixels = pixels
        self.counts = counts
        self.required = required  # the standard attributes; False: only `attrs`

    @property
    def width(self):
        return self.window[2] - self.window[0] + 1

    @property
    def height(self):
        return self.window[3] - self.window[1] + 1

    def sorted_channels(self):
        return sorted(self.channels, key=lambda c: c[0] if isinstance(c[0], bytes) else c[0].encode())

    def chunk_count(self):
        if self.tiles:
            tx, ty = self.tiles[0], self.tiles[1]
            return -(-self.width // tx) * -(-self.height // ty)
        return -(-self.height // LINES.get(self.compression, 1))

    def header(self, multipart):
        h = b""
        if self.required:
            h += attr("channels", "chlist", chlist(self.sorted_channels()))
            h += attr("compression", "compression", bytes([self.compression]))
            h += attr("dataWindow", "box2i", box2i(*self.window))
            h += attr("displayWindow", "box2i", box2i(*self.display))
            h += attr("lineOrder", "lineOrder", bytes([self.line_order]))
            h += attr("pixelAspectRatio", "float", struct.pack("<f", 1.0))
            h += attr("screenWindowCenter", "v2f", struct.pack("<ff", 0, 0))
            h += attr("screenWindowWidth", "float", struct.pack("<f", 1.0))
            if self.tiles:
                h += attr("tiles", "tiledesc", struct.pack("<IIB", *self.tiles))
            if multipart or self.kind.startswith("deep"):
                if self.name is not None:
                    h += attr("name", "string", self.name.encode())
                h += attr("type", "string", self.kind.encode())
                h += attr("chunkCount", "int", struct.pack("<i", self.chunk_count()))
            if self.kind.startswith("deep"):
                h += attr("version", "int", struct.pack("<i", 1))
        for a in self.attrs:
            h += a if isinstance(a, bytes) else attr(*a)
        return h + b"\0"

    # -- pixels

    def _line_bytes(self, y, x0=None, x1=None):
        x0 = self.window[0] if x0 is None else x0
        x1 = self.window[2] if x1 is None else x1
        out = b""
        for name, ptype, xs, ys in self.sorted_channels():
            if xs <= 0 or ys <= 0 or y % ys:
                continue
            a = self.pixels[name]
            row = (y - self.window[1]) // ys
            first = -(-(self.window[0]) // xs)  # sample columns: x % xs == 0
            cols = [x // xs - first for x in range(x0, x1 + 1) if x % xs == 0]
            if cols:
                out += np.ascontiguousarray(a[row, cols[0]:cols[-1] + 1]).astype(DTYPE[ptype]).tobytes()
        return out

    def _pack(self, raw):
        if self.compression == NONE:
            return raw
        if self.compression in (ZIP, ZIPS):
            return zip_pack(raw)
        raise ValueError("the writer packs NONE, ZIPS and ZIP only")

    def chunks(self, part_number=None):
        """Each chunk's bytes, leader included."""
        lead = b"" if part_number is None else struct.pack("<i", part_number)
        out = []
        x0, y0, x1, y1 = self.window
        if self.kind.startswith("deep"):
            n = LINES.get(self.compression, 1)
            offsets = np.concatenate([[0], np.cumsum(self.counts.reshape(-1))]).astype(np.int64)
            for y in range(y0, y1 + 1, n):
                table, data = b"", b""
                for yy in range(y, min(y + n, y1 + 1)):
                    r = yy - y0
                    line = self.counts[r]
                    table += np.cumsum(line).astype("<i4").tobytes()
                    first, last = offsets[r * self.width], offsets[(r + 1) * self.width]
                    for name, ptype, _, _ in self.sorted_channels():
                        data += self.pixels[name][first:last].astype(DTYPE[ptype]).tobytes()
                pt, pd = self._pack(table), self._pack(data)
                out.append(lead + struct.pack("<iQQQ", y, len(pt), len(pd), len(data)) + pt + pd)
            return out
        if self.tiles:
            tx, ty = self.tiles[0], self.tiles[1]
            for j in range(-(-self.height // ty)):
                for i in range(-(-self.width // tx)):
                    raw = b""
                    for y in range(y0 + j * ty, min(y0 + (j + 1) * ty, y1 + 1)):
                        raw += self._line_bytes(y, x0 + i * tx, min(x0 + (i + 1) * tx - 1, x1))
                    data = self._pack(raw)
                    out.append(lead + struct.pack("<iiiii", i, j, 0, 0, len(data)) + data)
            return out
        n = LINES.get(self.compression, 1)
        for y in range(y0, y1 + 1, n):
            raw = b"".join(self._line_bytes(yy) for yy in range(y, min(y + n, y1 + 1)))
            data = self._pack(raw)
            out.append(lead + struct.pack("<ii", y, len(data)) + data)
        return out


def version_field(parts, multipart):
    v = 2
    long_names = any(len(c[0]) > 31 for p in parts for c in p.channels)
    if long_names:
        v |= 0x400
    if multipart:
        v |= 0x1000
    elif parts[0].kind.startswith("deep"):
        v |= 0x800
    elif parts[0].tiles:
        v |= 0x200
    return v


def write(parts, multipart=None, chunk_hook=None, version=None):
    """The file's bytes. `chunk_hook(part_index, chunks)` may change a
    part's chunk list (bytes each) before the offsets are laid."""
    multipart = len(parts) > 1 if multipart is None else multipart
    head = b"\x76\x2f\x31\x01" + struct.pack("<I", version_field(parts, multipart) if version is None else version)
    for p in parts:
        head += p.header(multipart)
    if multipart:
        head += b"\0"
    all_chunks = []
    for i, p in enumerate(parts):
        c = p.chunks(i if multipart else None)
        if chunk_hook:
            c = chunk_hook(i, c)
        all_chunks.append(c)
    at = len(head) + 8 * sum(len(c) for c in all_chunks)
    tables, body = b"", b""
    for c in all_chunks:
        for chunk in c:
            tables += struct.pack("<Q", at)
            at += len(chunk)
            body += chunk
    return head + tables + body


def texture(h, w, seed=1, scale=1.0):
    y, x = np.mgrid[0:h, 0:w]
    return (((x * 7 + y * 13 + seed * 5) % 17) / 16.0 * scale).astype(np.float32)


def frame_part(w=48, h=32, compression=ZIP, origin=(0, 0), display=None, depth_name="Z", prefix="", name=None,
               kind="scanlineimage", tiles=None, attrs=(), colour=HALF, depth_type=FLOAT, depths=(2.0, 10.0)):
    """An RGBA + depth part: a texture, depth in two bands."""
    x0, y0 = origin
    window = (x0, y0, x0 + w - 1, y0 + h - 1)
    chans = [(prefix + c, colour, 1, 1) for c in "RGBA"] + [(depth_name, depth_type, 1, 1)]
    px = {prefix + "R": texture(h, w, 1), prefix + "G": texture(h, w, 2), prefix + "B": texture(h, w, 3),
          prefix + "A": np.ones((h, w), np.float32)}
    z = np.full((h, w), depths[0], np.float32)
    z[:, w // 2:] = depths[1]
    px[depth_name] = z if depth_type != UINT else z.astype(np.uint32)
    return Part(chans, window, display, compression, kind, name, tiles, attrs, pixels=px)


def deep_part(w=24, h=16, compression=ZIPS, name=None, max_samples=3, seed=3):
    rng = np.random.default_rng(seed)
    counts = rng.integers(0, max_samples + 1, (h, w)).astype(np.uint32)
    total = int(counts.sum())
    px = {c: rng.random(total).astype(np.float32) * 0.5 for c in "RGB"}
    px["A"] = np.full(total, 0.5, np.float32)
    px["Z"] = (2 + rng.random(total) * 20).astype(np.float32)
    chans = [(c, HALF, 1, 1) for c in "RGBA"] + [("Z", FLOAT, 1, 1)]
    return Part(chans, (0, 0, w - 1, h - 1), None, compression, "deepscanline", name, pixels=px, counts=counts)


# ---------------------------------------------------------------- reading a file's structure

class Layout:
    def __init__(self):
        self.version = 0
        self.parts = []  # each: {"attrs": {name: (type, value offset, size)}, "table": offset, "chunks": [offsets]}
        self.header_end = 0


def _cstr(b, at):
    end = b.index(b"\0", at)
    return b[at:end], end + 1


def parse(b):
    """The structure of a well-formed file (raises on a damaged one)."""
    lay = Layout()
    lay.version = struct.unpack_from("<I", b, 4)[0]
    multipart = bool(lay.version & 0x1000)
    at = 8
    while True:
        attrs = {}
        while b[at] != 0:
            name, at = _cstr(b, at)
            tname, at = _cstr(b, at)
            size = struct.unpack_from("<i", b, at)[0]
            attrs[name.decode("latin-1")] = (tname.decode("latin-1"), at + 4, size)
            at += 4 + size
        at += 1
        lay.parts.append({"attrs": attrs})
        if not multipart or b[at] == 0:
            if multipart:
                at += 1
            break
    lay.header_end = at
    for p in lay.parts:
        count = chunk_count_of(b, p)
        p["table"] = at
        p["chunks"] = list(struct.unpack_from("<%dQ" % count, b, at))
        at += 8 * count
    return lay


def attr_value(b, part, name):
    t, at, size = part["attrs"][name]
    return b[at:at + size]


def chunk_count_of(b, part):
    a = part["attrs"]
    if "chunkCount" in a:
        return struct.unpack("<i", attr_value(b, part, "chunkCount"))[0]
    x0, y0, x1, y1 = struct.unpack("<iiii", attr_value(b, part, "dataWindow"))
    w, h = x1 - x0 + 1, y1 - y0 + 1
    comp = attr_value(b, part, "compression")[0]
    if "tiles" in a:
        tx, ty, mode = struct.unpack("<IIB", attr_value(b, part, "tiles"))
        if mode & 0xF == 0:
            return -(-w // tx) * -(-h // ty)
        # mip-maps, rounded down
        n, lw, lh = 0, w, h
        while True:
            n += -(-lw // tx) * -(-lh // ty)
            if lw == 1 and lh == 1:
                break
            lw, lh = max(1, lw // 2), max(1, lh // 2)
            if mode & 0xF == 2:  # rip-maps are not counted here
                raise ValueError("rip-maps")
        return n
    return -(-h // LINES.get(comp, 1))


def put(b, at, fmt, *values):
    b = bytearray(b)
    struct.pack_into(fmt, b, at, *values)
    return bytes(b)
