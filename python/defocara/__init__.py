"""Defocara's depth-of-field blur on numpy arrays.

The effect module the compositing host loads, driven through kvhost exactly
as the defocara command drives it: the same renders, defaults and messages,
without files. See help(defocara.render), help(defocara.Renderer).

    >>> import numpy, defocara
    >>> image = numpy.zeros((270, 480, 4), numpy.float32)
    >>> depth = numpy.linspace(1, 10, 480, dtype=numpy.float32)[None, :].repeat(270, 0)
    >>> defocara.render(image, depth, focal_plane=4, max_radius=12).shape
    (270, 480, 4)
"""
from ._defocara import Lens, Renderer, __version__, probe, render

__all__ = ["Lens", "Renderer", "__version__", "probe", "render"]
