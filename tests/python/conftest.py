"""What the module's tests share: the command built beside the module, and
frames made by its demo scene, read with OpenImageIO as a user reads them."""
import os
import subprocess

import numpy
import OpenImageIO as oiio
import pytest

COMMAND = os.environ.get("DEFOCARA_COMMAND", "defocara")
SLIDERS = dict(focal_plane=4.0, max_radius=12.0, thickness=1.0, bias=30.0)


def command_sliders(s=SLIDERS):
    return ["--focal-plane", str(s["focal_plane"]), "--max-radius", str(s["max_radius"]),
            "--thickness", str(s["thickness"]), "--bias", str(s["bias"])]


def run(*args):
    """The command with these arguments; its standard output."""
    done = subprocess.run([COMMAND, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, f"defocara {' '.join(map(str, args))}: {done.stderr}"
    return done.stdout


def read(path, fmt=oiio.FLOAT):
    """Every channel of a file, HxWxC, as OpenImageIO reads it."""
    buf = oiio.ImageBuf(str(path))
    pixels = buf.get_pixels(fmt)
    assert pixels is not None, oiio.geterror()
    return pixels


def write(path, pixels, names, fmt):
    """Pixels HxWxC written as a file of `fmt` samples with these channels."""
    spec = oiio.ImageSpec(pixels.shape[1], pixels.shape[0], pixels.shape[2], fmt)
    spec.channelnames = names
    buf = oiio.ImageBuf(spec)
    assert buf.set_pixels(oiio.ROI(), numpy.ascontiguousarray(pixels)), oiio.geterror()
    assert buf.write(str(path)), oiio.geterror()


@pytest.fixture(scope="session")
def scene(tmp_path_factory):
    """The demo scene at 480x270: an EXR of half RGBA and float Z, the same
    colour as 16-bit and 8-bit PNGs, and the depth as float32."""
    folder = tmp_path_factory.mktemp("scene")
    run("demo", "--scene-only", folder / "scene.exr", "--size", "480,270")
    run("demo", "--scene-only", folder / "scene16.png", "--size", "480,270")
    rgbaz = read(folder / "scene.exr")
    png16 = read(folder / "scene16.png", oiio.UINT16)
    write(folder / "scene8.png", (png16 >> 8).astype(numpy.uint8), ("R", "G", "B", "A"), "uint8")
    write(folder / "scene32.exr", rgbaz, ("R", "G", "B", "A", "Z"), "float")
    return {
        "folder": folder,
        "exr": folder / "scene.exr",  # half colour
        "exr32": folder / "scene32.exr",  # float colour
        "png16": folder / "scene16.png",
        "png8": folder / "scene8.png",
        "rgba": rgbaz[..., :4].copy(),
        "half": read(folder / "scene.exr", oiio.HALF)[..., :4].copy(),
        "u16": png16,
        "u8": read(folder / "scene8.png", oiio.UINT8),
        "depth": rgbaz[..., 4].copy(),
    }
