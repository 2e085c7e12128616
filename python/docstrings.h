// What help() says of each part of the module, with an example each.
#pragma once

namespace dpy::doc {

// The raw string ends at the first closing parenthesis that a double quote follows, so that pair
// must not occur inside the text. In the example the depth runs from 1 to 10 over 480 columns and
// is repeated for 270 rows, which puts focal plane 4 a third of the way across, near column 160.
inline constexpr const char* kModule = R"(Defocara's depth-of-field blur on numpy arrays.

The effect module the compositing host loads, driven through kvhost exactly
as the defocara command drives it: the same renders, the same defaults, the
same messages, without files.

    >>> import numpy, defocara
    >>> image = numpy.zeros((270, 480, 4), numpy.float32)
    >>> depth = numpy.linspace(1, 10, 480, dtype=numpy.float32)[None, :].repeat(270, 0)
    >>> defocara.render(image, depth, focal_plane=4, max_radius=12).shape
    (270, 480, 4)
)";

// The signature is plain text that nothing here ties to the binding, so a changed argument or
// default has to be changed here by hand. The choice of path follows BitsFor: with bits=0 and no
// layers, a uint8 image with dtype float32 takes the float path, as only uint8 in and out gives 8
// bits. The example's depth is x / 16, so focal plane 8 falls at column 128, the middle of 256.
inline constexpr const char* kRender = R"(render(image, depth, *, focal_plane, max_radius, thickness=None, bias=50, layered=False, lens=None, scale=1, threads=0, bits=0, keep_nonfinite=False, empty_far=False, dtype=None) -> numpy.ndarray

Blurs `image` by its `depth`, as `defocara render` does.

image: a frame HxWx3 (RGB, opaque) or HxWx4 (RGBA, colour premultiplied as
  OpenEXR holds it), or a batch of them NxHxWxC, in uint8, uint16, float16,
  float32 or float64, of any strides and order (C, Fortran, a slice, a
  read-only view).
depth: the distance of every pixel, HxW (or HxWx1; NxHxW for a batch), in
  float16, float32 or float64. +inf is infinitely far; 1e10 and beyond are
  kept infinitely far, as renderers write their background.

The path: uint8 samples kept uint8 take the 8-bit path, which blurs the
values as stored, as the host's 8-bit path does (the command's path for an
8-bit file written to an 8-bit one); every other image takes the float path
(integers scaled to 0..1). bits=8 or bits=32 forces one. Values are blurred
as given: the command turns an sRGB file into linear light first; here pass
linear light for the float path (OpenImageIO's colorconvert makes it).

The sliders are the command's options: focal_plane and max_radius (pixels
at full size) are required; thickness=None takes the command's default;
bias is the Focal Bias slider, 0..100 (50: a linear ramp). layered=True
renders in depth layers (the float path, full scale; empty_far=True:
alpha-0 pixels of depth 0 or none are empty); lens=defocara.Lens(...)
renders with the command's own lens renderer instead of the effect, as
`render --lens` (the float path, full scale): max_radius then caps the CoC
as --max-radius does, and the lens focuses at focal_plane unless the Lens
names a focus distance. scale is 1, 1/2 or 1/4 (0.5, "1/2" ...): the result is that
much smaller. threads=0 renders on every core. Colour samples that are not
finite become 0 (with a warning) unless keep_nonfinite=True.

Returns the blurred frame (or batch) with the image's channels, in the
image's dtype unless `dtype` names another. The image is read once into the
host's picture; the depth is read where it lies when it is float32 in
C order; a single frame's result is the host's rendered picture itself
(uint8 on the 8-bit path, float32 on the float path), no copy.

Raises ValueError for bad arguments (shape, dtype, a slider out of range or
not a number), RuntimeError when the render fails, with the command's
one-line messages. The GIL is released while it renders. In a process
forked from one that has loaded the module (a data loader's workers), the
host's threads do not come along: frames render on the calling thread.

    >>> import numpy, defocara
    >>> image = numpy.random.default_rng(1).random((256, 256, 3), numpy.float32)
    >>> depth = numpy.fromfunction(lambda y, x: x / 16, (256, 256), dtype=numpy.float32)
    >>> out = defocara.render(image, depth, focal_plane=8, max_radius=10, thickness=1)
    >>> out.shape, out.dtype
    ((256, 256, 3), dtype('float32'))
)";

// The example tells the axes apart: the array has 4 rows and 6 columns, so inside it x goes up to
// 5 and y up to 3. Its value of 123.456 prints rounded to two decimals, as 123.46.
inline constexpr const char* kProbe = R"(probe(depth, x, y, *, scale=1) -> tuple[str, str]

The effect's two readout lines for a click at pixel (x, y) of a frame of
this depth (x across, y down from the top left), as `defocara probe --at
X,Y` prints them: the layer coordinates and the depth there.

    >>> import numpy, defocara
    >>> depth = numpy.full((4, 6), 123.456, numpy.float32)
    >>> defocara.probe(depth, 2, 1)
    ('Layer Coordinates: 2, 1', 'Depth 123.46')
)";

// Units are mixed here: focal length and sensor width are in millimetres whatever depth_unit says,
// while the focus distance is in depth units. The printed form in the example leaves out
// focus_distance, which is None there.
inline constexpr const char* kLens = R"(Lens(fstop, focal_length, *, sensor_width=36, aperture='disc', focus_distance=None, depth_unit='m')

A camera for the lens renderer (the command's own, not the effect's: a
thin lens's defocus, each pixel's light spread whole over the aperture,
nearer things covering farther ones), as the command's --fstop,
--focal-length (mm), --sensor-width (mm), --aperture ("disc",
"blades:N[,rotation][,roundness]" or an aperture image, read once here),
--focus-distance (depth units; None: the focal plane) and --depth-unit (m,
cm, mm, km, in, ft) name it. The sensor spans the frame's width.

    >>> import defocara
    >>> defocara.Lens(fstop=1.4, focal_length=100)
    Lens(fstop=1.4, focal_length=100, sensor_width=36, aperture='disc', depth_unit='m')
)";

// Settings belong to the object and arrays to each call, so dtype is absent here and stands in the
// signature of the render method. In the example the depths have no channel axis: 32 x 128 x 128
// goes with images of 32 x 128 x 128 x 4.
inline constexpr const char* kRenderer = R"(Renderer(*, focal_plane, max_radius, thickness=None, bias=50, layered=False, lens=None, scale=1, threads=0, bits=0, keep_nonfinite=False, empty_far=False, module=None)

Renders frame after frame with one set of settings (those of render()),
keeping the effect module loaded and set up and the host's threads and
memory warm between calls. A batch (NxHxWxC) renders its frames side by
side on every core, as the command renders a sequence; Ctrl-C stops it
between frames (KeyboardInterrupt). One Renderer may be used from several
threads at once. module: the effect module to load (default: the one
installed with this package).

    >>> import numpy, defocara
    >>> r = defocara.Renderer(focal_plane=8, max_radius=10, thickness=1)
    >>> frames = numpy.zeros((32, 128, 128, 4), numpy.float32)
    >>> depths = numpy.ones((32, 128, 128), numpy.float32)
    >>> r.render(frames, depths).shape
    (32, 128, 128, 4)
)";

// As dtype comes with each call, the bit depth can differ between calls on one Renderer: with
// bits=0 and no layers, uint8 frames render at 8 bits, and the same frames with dtype float32 at
// 32.
inline constexpr const char* kRendererRender = R"(render(image, depth, *, dtype=None) -> numpy.ndarray

One frame (HxWxC) or a batch (NxHxWxC, depth NxHxW) with the Renderer's
settings; as defocara.render() otherwise.

    >>> import numpy, defocara
    >>> r = defocara.Renderer(focal_plane=2, max_radius=20)
    >>> r.render(numpy.zeros((64, 64, 3), numpy.uint8), numpy.ones((64, 64), numpy.float32)).dtype
    dtype('uint8')
)";

// The text promises that a closed Renderer can render again, so closing has to leave its settings
// in place. The example passes just the two arguments that have no default.
inline constexpr const char* kRendererClose = R"(close() -> None

Sets the loaded module down now rather than when the Renderer goes; a
render after it loads it again. A Renderer is also a context manager.

    >>> import defocara
    >>> with defocara.Renderer(focal_plane=2, max_radius=20) as r:
    ...     pass
)";

}  // namespace dpy::doc
