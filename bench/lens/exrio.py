"""Reading and writing the lens bench's EXR files through OpenImageIO's
Python module (Debian's python3-openimageio, with /usr/bin/python3)."""
import os

import numpy as np
import OpenImageIO as oiio

# Blender's multilayer names, and the plain ones every other tool writes.
SUFFIXES = {"R": ".Combined.R", "G": ".Combined.G", "B": ".Combined.B", "A": ".Combined.A", "Z": ".Depth.Z"}


def _channel_index(names, want):
    if want in names:
        return names.index(want)
    for i, n in enumerate(names):
        if n.endswith(SUFFIXES.get(want, "\0")):
            return i
    return None


def read(path, channels=("R", "G", "B", "A")):
    """The channels asked for as float32 planes of shape (height, width, n),
    over the display window (what lies outside the data window is 0), and a
    missing A as 1."""
    buf = oiio.ImageBuf(path)
    if buf.has_error:
        raise RuntimeError("%s: %s" % (path, buf.geterror()))
    spec = buf.spec()
    if spec.deep:
        raise RuntimeError("%s: a deep file (flatten it first)" % path)
    names = list(spec.channelnames)
    pixels = buf.get_pixels(oiio.FLOAT, oiio.ROI(spec.full_x, spec.full_x + spec.full_width,
                                                  spec.full_y, spec.full_y + spec.full_height))
    if pixels is None:
        raise RuntimeError("%s: %s" % (path, buf.geterror()))
    pixels = pixels.reshape(spec.full_height, spec.full_width, len(names))
    out = np.empty((spec.full_height, spec.full_width, len(channels)), np.float32)
    for k, c in enumerate(channels):
        i = _channel_index(names, c)
        if i is None:
            if c != "A":
                raise RuntimeError("%s: no channel %s (has %s)" % (path, c, ", ".join(names)))
            out[..., k] = 1.0
        else:
            out[..., k] = pixels[..., i]
    return out


def write(path, planes, names, half=False):
    """One part of float (or half) channels named as given, ZIP compressed,
    written whole under a temporary name first."""
    planes = np.ascontiguousarray(planes, np.float32)
    h, w, n = planes.shape
    spec = oiio.ImageSpec(w, h, n, oiio.HALF if half else oiio.FLOAT)
    spec.channelnames = tuple(names)
    if "A" in names:
        spec.alpha_channel = names.index("A")
    if "Z" in names:
        spec.z_channel = names.index("Z")
    spec.attribute("compression", "zip")
    tmp = path + ".part.exr"
    out = oiio.ImageOutput.create(tmp)
    if out is None or not out.open(tmp, spec):
        raise RuntimeError("%s: %s" % (path, oiio.geterror()))
    ok = out.write_image(planes)
    out.close()
    if not ok:
        raise RuntimeError("%s: %s" % (path, out.geterror()))
    os.replace(tmp, path)


def write_grey(path, plane):
    """A one-value map (a CoC in pixels, say) as an RGB float EXR whose three
    channels are equal, so that any reader's luminance is the value itself."""
    write(path, np.repeat(plane[..., None], 3, axis=2), ("R", "G", "B"))
