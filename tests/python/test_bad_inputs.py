"""Bad arguments are ValueError and failing renders RuntimeError, with the
command's one-line messages; no array makes the module crash."""
import re
import warnings

import numpy
import pytest

import defocara

SLIDERS = dict(focal_plane=1.0, max_radius=8.0, thickness=0.5)
IMAGE = numpy.full((24, 32, 4), 0.5, numpy.float32)
DEPTH = numpy.ones((24, 32), numpy.float32)

# name, image, depth, arguments beyond the sliders, the exception, its message
BAD = [
    ("no channels axis", IMAGE[..., 0], DEPTH, {}, ValueError,
     "image: is 2-dimensional (24x32); a frame is HxWx3 or HxWx4"),
    ("a batch's depth for a frame", IMAGE, DEPTH[None], {}, ValueError,
     "depth: is 3-dimensional (1x24x32); a frame's depth is HxW"),
    ("two channels", IMAGE[..., :2], DEPTH, {}, ValueError,
     "image: has 2 channels (24x32x2); a frame holds 3 (RGB) or 4 (RGBA)"),
    ("integer samples", IMAGE.astype(numpy.int32), DEPTH, {}, ValueError,
     "image: int32 samples are not taken: uint8, uint16, float16, float32 or float64"),
    ("the other byte order", IMAGE.astype(">f4"), DEPTH, {}, ValueError, "image: >f4 samples are not taken"),
    ("strings", numpy.full((4, 4, 3), "a"), DEPTH, {}, ValueError, "image: <U1 samples are not taken"),
    ("integer depth", IMAGE, DEPTH.astype(numpy.uint16), {}, ValueError,
     "depth: uint16 samples are not distances: float16, float32 or float64"),
    ("depth of another size", IMAGE, DEPTH[:, 1:], {}, ValueError, "depth: is 31x24 but the image is 32x24"),
    ("a batch of another length", IMAGE[None].repeat(3, 0), DEPTH[None].repeat(2, 0), {}, ValueError,
     "depth: holds 2 frames but the image 3"),
    ("no pixels", IMAGE[:0], DEPTH[:0], {}, ValueError, "image: the frame is 32x0 pixels: nothing to render"),
    ("nothing left at the scale", IMAGE[:3, :3], DEPTH[:3, :3], {"scale": "1/4"}, ValueError,
     "image: at scale 1/4 the frame is 0x0 pixels: nothing to render"),
    ("a NaN radius", IMAGE, DEPTH, {"max_radius": float("nan")}, ValueError, "max_radius: nan is not a number"),
    ("an infinite focal plane", IMAGE, DEPTH, {"focal_plane": float("inf")}, ValueError,
     "focal_plane: inf is not a number"),
    ("a radius beyond the effect's", IMAGE, DEPTH, {"max_radius": 2000}, ValueError,
     "max_radius: 2000 is outside 0 to 1000"),
    ("a negative thickness", IMAGE, DEPTH, {"thickness": -1}, ValueError, "thickness: -1 is outside 0 to 10000"),
    ("a bias beyond 100", IMAGE, DEPTH, {"bias": 101}, ValueError, "bias: 101 is outside 0 to 100"),
    ("another scale", IMAGE, DEPTH, {"scale": 0.3}, ValueError, "scale: 0.3 is not 1, 1/2 or 1/4"),
    ("another scale's text", IMAGE, DEPTH, {"scale": "1/3"}, ValueError, 'scale: "1/3" is not 1, 1/2 or 1/4'),
    ("16 bits", IMAGE, DEPTH, {"bits": 16}, ValueError, "bits: 16 is not 8 or 32"),
    ("negative threads", IMAGE, DEPTH, {"threads": -1}, ValueError, "threads: -1 is outside 0 to 4096"),
    ("layered at 8 bits", IMAGE, DEPTH, {"layered": True, "bits": 8}, ValueError,
     "layered: works on the float path: leave out bits=8"),
    ("layered at a scale", IMAGE, DEPTH, {"layered": True, "scale": 0.5}, ValueError,
     "layered: renders at full scale: leave out scale"),
    ("empty_far alone", IMAGE, DEPTH, {"empty_far": True}, ValueError, "empty_far: goes with layered=True"),
    ("a result of integers", IMAGE, DEPTH, {"dtype": numpy.int16}, ValueError,
     "dtype: int16 is not uint8, uint16, float16, float32 or float64"),
    ("a frame larger than memory", numpy.broadcast_to(numpy.float32(0), (1 << 20, 1 << 19, 4)),
     numpy.broadcast_to(numpy.float32(1), (1 << 20, 1 << 19)), {}, RuntimeError,
     r"image: a frame of 524288x1048576 needs about .* of memory, more than the .* allowed"),
    ("wider than a host's picture", numpy.broadcast_to(numpy.float32(0), (1, 1 << 28, 4)),
     numpy.broadcast_to(numpy.float32(1), (1, 1 << 28)), {}, ValueError,
     "image: the frame is 268435456x1 pixels: a host's picture is at most 134217723 pixels a side"),
    ("the lens renderer", IMAGE, DEPTH, {"lens": defocara.Lens(fstop=2, focal_length=50)}, RuntimeError,
     "the lens renderer is not in this build"),
]


@pytest.mark.parametrize("name,image,depth,kwargs,error,message", BAD, ids=[b[0] for b in BAD])
def test_bad_inputs_say_why_in_one_line(name, image, depth, kwargs, error, message):
    with pytest.raises(error) as raised:
        defocara.render(image, depth, **{**SLIDERS, **kwargs})
    text = str(raised.value)
    assert "\n" not in text
    assert re.fullmatch(message, text) or text.startswith(message), text


LENSES = [
    ({"fstop": 0, "focal_length": 50}, "fstop: 0 is not above 0"),
    ({"fstop": float("nan"), "focal_length": 50}, "fstop: nan is not a number"),
    ({"fstop": 2, "focal_length": -5}, "focal_length: -5 is not above 0"),
    ({"fstop": 2, "focal_length": 50, "sensor_width": 0}, "sensor_width: 0 is not above 0"),
    ({"fstop": 2, "focal_length": 50, "focus_distance": float("inf")}, "focus_distance: inf is not a number"),
    ({"fstop": 2, "focal_length": 50, "depth_unit": "parsec"}, 'depth_unit: "parsec" is not m, cm, mm, km, in or ft'),
    ({"fstop": 2, "focal_length": 50, "aperture": ""}, "aperture: is empty"),
]


@pytest.mark.parametrize("kwargs,message", LENSES, ids=[m for _, m in LENSES])
def test_a_bad_lens_is_a_value_error(kwargs, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        defocara.Lens(**kwargs)


def test_a_renderer_refuses_what_render_refuses_when_made():
    with pytest.raises(ValueError, match="^max_radius: 2000 is outside 0 to 1000$"):
        defocara.Renderer(focal_plane=1, max_radius=2000)
    with pytest.raises(RuntimeError, match="^/no/such/libdefocara.so: no such module$"):
        defocara.Renderer(focal_plane=1, max_radius=2, module="/no/such/libdefocara.so")


# Arrays that render, however odd: each result is a frame of the image's shape.
ODD = [
    ("1x1", numpy.ones((1, 1, 4), numpy.float32), numpy.ones((1, 1), numpy.float32)),
    ("5x5, the smallest the effect blurs", numpy.ones((5, 5, 3), numpy.float32), numpy.ones((5, 5), numpy.float32)),
    ("NaN and infinite depths", IMAGE, numpy.array([numpy.nan, numpy.inf, -numpy.inf, 1e10, -1e30, 0], numpy.float32)
     .repeat(24 * 32 // 6).reshape(24, 32)),
    ("one pixel broadcast", numpy.broadcast_to(numpy.float32(0.25), (64, 64, 4)),
     numpy.broadcast_to(numpy.float32(3), (64, 64))),
    ("a tall thin strip", numpy.ones((4000, 2, 4), numpy.uint8), numpy.ones((4000, 2), numpy.float32)),
]


@pytest.mark.filterwarnings("ignore:a frame of")
@pytest.mark.parametrize("name,image,depth", ODD, ids=[o[0] for o in ODD])
def test_odd_arrays_render(name, image, depth):
    out = defocara.render(image, depth, **SLIDERS)
    assert out.shape == image.shape
    if image.dtype != numpy.uint8:
        assert numpy.isfinite(out).all()


def test_a_frame_too_small_to_blur_comes_out_as_it_went_in_with_a_warning():
    image = numpy.random.default_rng(2).random((4, 9, 4)).astype(numpy.float32)
    with pytest.warns(RuntimeWarning, match="^a frame of 9x4 pixels is too small to blur"):
        out = defocara.render(image, numpy.zeros((4, 9), numpy.float32), **SLIDERS)
    numpy.testing.assert_allclose(out, image, atol=1e-4)  # each pixel read at its centre and 1/65536 beside


def test_colour_that_is_not_a_number_becomes_0_unless_kept():
    image = IMAGE.copy()
    image[3, 4, 0] = numpy.nan
    image[5, 6, 3] = numpy.inf
    with pytest.warns(RuntimeWarning, match=r"^2 colour samples were not finite, set to 0 \(keep_nonfinite=True"):
        out = defocara.render(image, DEPTH, **SLIDERS)
    assert numpy.isfinite(out).all()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # and kept without a word
        assert numpy.isnan(defocara.render(image, DEPTH, **SLIDERS, keep_nonfinite=True)).any()


def test_probe_refuses_what_is_not_a_depth():
    with pytest.raises(ValueError, match="^depth: uint8 samples are not distances"):
        defocara.probe(numpy.zeros((4, 4), numpy.uint8), 1, 1)
    with pytest.raises(ValueError, match=r"^depth: is 0x4 pixels: nothing to read$"):
        defocara.probe(numpy.zeros((4, 0), numpy.float32), 1, 1)
    assert defocara.probe(DEPTH, 99, 99)[1] == "Depth not available"
    # One row at half scale is none: refused before the effect reads a row
    # its block lacks (the click at y = -1 lands on row 0 of it).
    with pytest.raises(ValueError, match=r"^depth: at scale 1/2 the frame is 18x0 pixels: nothing to render$"):
        defocara.probe(numpy.ones((1, 37), numpy.float32), 16, -1, scale="1/2")
