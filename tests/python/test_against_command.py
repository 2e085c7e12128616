"""The module renders what the command renders on the same frames: bit for
bit on the 8-bit path, and on the float path to the bit of the samples the
command writes (its half output is the module's float result rounded to
half)."""
import os
import shutil

import numpy
import OpenImageIO as oiio
import pytest

import defocara
from conftest import SLIDERS, command_sliders, read, run, write

# name, input, extra command options, the module's image (by scene key),
# extra module arguments, how the command's output is read, output name
CASES = [
    ("8-bit path", "png8", [], "u8", {}, oiio.UINT8, "out.png"),
    ("16-bit, float path", "png16", [], "u16", {}, oiio.UINT16, "out.png"),
    ("half EXR", "exr", [], "half", {}, oiio.HALF, "out.exr"),
    ("float EXR", "exr32", [], "rgba", {}, oiio.FLOAT, "out.exr"),
    ("half scale", "exr32", ["--scale", "1/2"], "rgba", {"scale": 0.5}, oiio.FLOAT, "out.exr"),
    ("quarter scale, 8-bit", "png8", ["--scale", "1/4"], "u8", {"scale": "1/4"}, oiio.UINT8, "out.png"),
    ("layered", "exr32", ["--layered"], "rgba", {"layered": True}, oiio.FLOAT, "out.exr"),
    ("8-bit forced onto the float path", "png8", ["--bits", "32", "--input-colorspace", "linear"], "u8",
     {"bits": 32}, oiio.UINT8, "out.png"),
    ("float forced onto the 8-bit path", "exr32", ["--bits", "8", "--output-bits", "8", "--output-colorspace", "linear"], "rgba",
     {"bits": 8, "dtype": numpy.uint8}, oiio.UINT8, "out.png"),
]


@pytest.mark.parametrize("name,source,options,image,kwargs,fmt,output", CASES, ids=[c[0] for c in CASES])
def test_equals_the_command(scene, tmp_path, name, source, options, image, kwargs, fmt, output):
    depth = ["--depth", scene["exr"]] if source.startswith("png") else []
    run("render", scene[source], tmp_path / output, *command_sliders(), *depth, *options, "-q")
    want = read(tmp_path / output, fmt)[..., :4]  # the EXR's Z kept beside
    got = defocara.render(scene[image], scene["depth"], **SLIDERS, **kwargs)
    assert got.dtype == want.dtype and got.shape == want.shape
    numpy.testing.assert_array_equal(got, want)


# The command's own lens renderer: its camera's options, --max-radius the
# CoC's cap; without a focus distance the lens focuses at focal_plane.
LENSES = [
    ("disc", ["--focus-distance", "4"], {"fstop": 2, "focal_length": 50}),
    ("six blades, its focus given", ["--aperture", "blades:6,10", "--focus-distance", "7"],
     {"fstop": 1.4, "focal_length": 85, "aperture": "blades:6,10", "focus_distance": 7}),
]


@pytest.mark.parametrize("name,options,lens", LENSES, ids=[c[0] for c in LENSES])
def test_the_lens_renders_what_render_lens_renders(scene, tmp_path, name, options, lens):
    run("render", scene["exr32"], tmp_path / "out.exr", "--lens", "--fstop", str(lens["fstop"]), "--focal-length",
        str(lens["focal_length"]), "--max-radius", "12", *options, "-q")
    want = read(tmp_path / "out.exr", oiio.FLOAT)[..., :4]
    got = defocara.render(scene["rgba"], scene["depth"], focal_plane=4.0, max_radius=12.0, lens=defocara.Lens(**lens))
    assert got.dtype == want.dtype and got.shape == want.shape
    numpy.testing.assert_array_equal(got, want)


def test_a_float_result_is_the_commands_half_output_before_rounding(scene, tmp_path):
    run("render", scene["exr"], tmp_path / "out.exr", *command_sliders(), "-q")
    got = defocara.render(scene["rgba"], scene["depth"], **SLIDERS)
    assert got.dtype == numpy.float32
    numpy.testing.assert_array_equal(got.astype(numpy.float16), read(tmp_path / "out.exr", oiio.HALF)[..., :4])


def test_a_batch_is_the_commands_sequence(scene, tmp_path):
    # Four frames of the scene moved along, with one depth each.
    frames = numpy.stack([numpy.roll(scene["rgba"], 17 * i, axis=1) for i in range(4)])
    depths = numpy.stack([numpy.roll(scene["depth"], 17 * i, axis=1) for i in range(4)])
    for i in range(4):
        write(tmp_path / f"seq.{i + 1:04d}.exr", numpy.dstack([frames[i], depths[i]]), ("R", "G", "B", "A", "Z"),
              "float")
    run("render", tmp_path / "seq.%04d.exr", tmp_path / "out.%04d.exr", *command_sliders(), "-q")
    got = defocara.Renderer(**SLIDERS).render(frames, depths)
    assert got.shape == frames.shape
    for i in range(4):
        numpy.testing.assert_array_equal(got[i], read(tmp_path / f"out.{i + 1:04d}.exr")[..., :4], err_msg=f"frame {i}")


@pytest.mark.parametrize("x,y,scale", [(100, 50, "1"), (0, 0, "1"), (479, 269, "1/2"), (-1, 3, "1/2"), (600, 3, "1")])
def test_probe_says_what_the_command_says(scene, x, y, scale):
    said = run("probe", scene["exr"], "--at", f"{x},{y}", "--scale", scale).splitlines()
    assert list(defocara.probe(scene["depth"], x, y, scale=scale)) == said


def test_the_readmes_example_renders_what_the_command_renders(scene, tmp_path):
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
    section = readme[readme.index("## Python: `import defocara`"):]
    example = section[section.index("```python\n") + 10:section.index("```\n", section.index("```python"))]
    shutil.copy(scene["exr32"], tmp_path / "scene.exr")
    run("render", tmp_path / "scene.exr", tmp_path / "command.exr", "--focal-plane", "4", "--max-radius", "12", "-q")
    here = os.getcwd()
    os.chdir(tmp_path)
    try:
        exec(compile("import OpenImageIO as oiio, defocara\n" + example, "README.md", "exec"), {})
    finally:
        os.chdir(here)
    numpy.testing.assert_array_equal(read(tmp_path / "out.exr"), read(tmp_path / "command.exr")[..., :4])
