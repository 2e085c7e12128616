"""Every dtype in every layout numpy makes renders what the same samples in
C order render, and the result keeps the image's dtype and channels."""
import numpy
import pytest

import defocara

SLIDERS = dict(focal_plane=0.5, max_radius=9.0, thickness=0.1)
H, W = 40, 56


def frame(dtype, channels=4):
    rng = numpy.random.default_rng(7)
    top = numpy.iinfo(dtype).max if numpy.dtype(dtype).kind == "u" else 1.0
    image = (rng.random((H, W, channels)) * top).astype(dtype)
    if channels == 4:
        image[..., 3] = top
    return image


DEPTH = numpy.fromfunction(lambda y, x: (x + 2 * y) / (W + 2 * H), (H, W), dtype=numpy.float32)


def unaligned(a):
    buf = numpy.zeros(a.nbytes + 1, numpy.uint8)
    view = numpy.frombuffer(buf.data, a.dtype, a.size, offset=1).reshape(a.shape)
    view[...] = a
    return view


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


# Each makes an array with the same samples in another layout.
LAYOUTS = {
    "C order": numpy.ascontiguousarray,
    "Fortran order": numpy.asfortranarray,
    "every other column": lambda a: numpy.repeat(a, 2, axis=1)[:, ::2],
    "rows upside down": lambda a: a[::-1].copy()[::-1],
    "channels backwards": lambda a: a[..., ::-1].copy()[..., ::-1],
    "axes swapped": lambda a: a.transpose(1, 0, 2).copy().transpose(1, 0, 2),
    "read-only": read_only,
    "unaligned": unaligned,
}
DTYPES = [numpy.uint8, numpy.uint16, numpy.float16, numpy.float32, numpy.float64]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: numpy.dtype(d).name)
@pytest.mark.parametrize("layout", LAYOUTS, ids=str)
def test_any_layout_renders_as_c_order(dtype, layout):
    image = frame(dtype)
    want = defocara.render(numpy.ascontiguousarray(image), DEPTH, **SLIDERS)
    given = LAYOUTS[layout](image)
    before = given.copy()
    got = defocara.render(given, LAYOUTS[layout](DEPTH[..., None])[..., 0], **SLIDERS)
    assert got.dtype == numpy.dtype(dtype) and got.shape == image.shape
    numpy.testing.assert_array_equal(got, want)
    numpy.testing.assert_array_equal(given, before)  # the image is only read


DEPTHS = {
    "float32 C order": lambda d: d,
    "float32 Fortran order": numpy.asfortranarray,
    "float64": lambda d: d.astype(numpy.float64),
    "float16 of float16 values": lambda d: d.astype(numpy.float16),
    "HxWx1": lambda d: d[..., None],
    "every other row": lambda d: numpy.repeat(d, 2, axis=0)[::2],
    "unaligned": unaligned,
}


@pytest.mark.parametrize("kind", DEPTHS, ids=str)
def test_any_depth_renders_as_float32(kind):
    image = frame(numpy.float32)
    depth = DEPTHS[kind](DEPTH)
    want = defocara.render(image, numpy.asarray(depth, numpy.float32).reshape(H, W), **SLIDERS)
    numpy.testing.assert_array_equal(defocara.render(image, depth, **SLIDERS), want)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: numpy.dtype(d).name)
def test_three_channels_are_an_opaque_frame(dtype):
    rgba = frame(dtype)
    got = defocara.render(rgba[..., :3], DEPTH, **SLIDERS)
    assert got.shape == (H, W, 3)
    numpy.testing.assert_array_equal(got, defocara.render(rgba, DEPTH, **SLIDERS)[..., :3])


def test_a_result_of_another_dtype_is_the_float_path_converted():
    u8 = frame(numpy.uint8)
    as_float = u8.astype(numpy.float32) * numpy.float32(1 / 255)  # how the command scales 8-bit samples
    want = defocara.render(as_float, DEPTH, **SLIDERS)
    numpy.testing.assert_array_equal(defocara.render(u8, DEPTH, **SLIDERS, dtype=numpy.float32), want)
    half = defocara.render(as_float, DEPTH, **SLIDERS, dtype="float16")
    numpy.testing.assert_array_equal(half, want.astype(numpy.float16))


@pytest.mark.parametrize("dtype,channels,as_it_lies", [
    (numpy.float32, 4, True), (numpy.float32, 3, True), (numpy.uint8, 4, True), (numpy.uint8, 3, True),
    (numpy.float16, 4, False), (numpy.uint16, 3, False),
])
def test_a_frame_in_the_hosts_own_samples_is_handed_out_as_rendered(dtype, channels, as_it_lies):
    out = defocara.render(frame(dtype, channels), DEPTH, **SLIDERS)
    # The host's picture itself (its ARGB pixels, its padded rows), or a copy
    # in C order.
    host_picture = out.strides[1] == 4 * out.itemsize and out.strides[0] > W * 4 * out.itemsize
    assert host_picture == as_it_lies and out.flags.c_contiguous != as_it_lies
    assert out.flags.writeable
    out[...] = 0  # and the caller's to change


@pytest.mark.parametrize("layered", [False, True], ids=["plain", "layered"])
def test_a_batch_renders_each_frame_as_alone(layered):
    frames = numpy.stack([frame(numpy.float32), frame(numpy.float32)[::-1].copy(), frame(numpy.float32) * 0.5])
    depths = numpy.stack([DEPTH, DEPTH[:, ::-1], DEPTH + 0.25])
    got = defocara.Renderer(**SLIDERS, layered=layered).render(frames, depths)
    for i in range(3):
        numpy.testing.assert_array_equal(got[i], defocara.render(frames[i], depths[i], **SLIDERS, layered=layered))
    empty = defocara.Renderer(**SLIDERS).render(frames[:0], depths[:0])
    assert empty.shape == (0, H, W, 4)


@pytest.mark.parametrize("layered", [False, True], ids=["plain", "layered"])
def test_a_renderers_background_depth_is_infinitely_far(layered):
    image = frame(numpy.float32)
    far = DEPTH.copy()
    far[:, W // 2:] = numpy.inf
    background = far.copy()
    background[:, W // 2:] = 1e10  # as renderers write it
    numpy.testing.assert_array_equal(defocara.render(image, background, **SLIDERS, layered=layered),
                                     defocara.render(image, far, **SLIDERS, layered=layered))

