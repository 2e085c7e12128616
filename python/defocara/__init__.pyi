# The types of the defocara module (its extension, defocara._defocara).
from typing import Literal, Optional, Tuple, Union

import numpy
import numpy.typing

__version__: str

# A frame HxWx3 / HxWx4 or a batch NxHxWxC in uint8, uint16, float16,
# float32 or float64; a depth HxW (NxHxW) in float16, float32 or float64.
_Image = numpy.typing.ArrayLike
_Depth = numpy.typing.ArrayLike
_Scale = Union[Literal[1, "1", "1/2", "1/4"], float]
_DType = Optional[numpy.typing.DTypeLike]

class Lens:
    """A camera for the command's own lens renderer (not the effect): f-stop, focal length (mm), sensor width (mm), aperture, focus distance, depth unit."""

    def __init__(
        self,
        fstop: float,
        focal_length: float,
        *,
        sensor_width: float = 36.0,
        aperture: str = "disc",
        focus_distance: Optional[float] = None,
        depth_unit: Literal["m", "cm", "mm", "km", "in", "ft"] = "m",
    ) -> None: ...
    @property
    def fstop(self) -> float: ...
    @property
    def focal_length(self) -> float: ...
    @property
    def sensor_width(self) -> float: ...
    @property
    def aperture(self) -> str: ...
    @property
    def focus_distance(self) -> Optional[float]: ...
    @property
    def depth_unit(self) -> str: ...

def render(
    image: _Image,
    depth: _Depth,
    *,
    focal_plane: float,
    max_radius: float,
    thickness: Optional[float] = None,
    bias: float = 50,
    layered: bool = False,
    lens: Optional[Lens] = None,
    scale: _Scale = 1,
    threads: int = 0,
    bits: Literal[0, 8, 32] = 0,
    keep_nonfinite: bool = False,
    empty_far: bool = False,
    dtype: _DType = None,
) -> numpy.ndarray:
    """Blurs image (HxWx3/4, or a batch NxHxWxC) by its depth (HxW), as `defocara render` does."""
    ...

def probe(depth: _Depth, x: int, y: int, *, scale: _Scale = 1) -> Tuple[str, str]:
    """The effect's two readout lines for a click at (x, y): the layer coordinates and the depth."""
    ...

class Renderer:
    """Renders frame after frame (or batches, on every core) with one set of settings."""

    def __init__(
        self,
        *,
        focal_plane: float,
        max_radius: float,
        thickness: Optional[float] = None,
        bias: float = 50,
        layered: bool = False,
        lens: Optional[Lens] = None,
        scale: _Scale = 1,
        threads: int = 0,
        bits: Literal[0, 8, 32] = 0,
        keep_nonfinite: bool = False,
        empty_far: bool = False,
        module: Optional[str] = None,
    ) -> None: ...
    def render(self, image: _Image, depth: _Depth, *, dtype: _DType = None) -> numpy.ndarray: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Renderer": ...
    def __exit__(self, *args: object) -> None: ...
    @property
    def focal_plane(self) -> float: ...
    @property
    def max_radius(self) -> float: ...
    @property
    def thickness(self) -> Optional[float]: ...
    @property
    def bias(self) -> float: ...
    @property
    def layered(self) -> bool: ...
    @property
    def lens(self) -> Optional[Lens]: ...
    @property
    def scale(self) -> str: ...
    @property
    def threads(self) -> int: ...
    @property
    def module(self) -> str: ...
