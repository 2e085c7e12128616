# The python3-defocara package (cmake/packaging.cmake includes this before
# CPack): the component "python", its Depends the libraries its extension
# loads (computed) and the Python and numpy it was built for, and the
# command's package, whose effect module it loads.
list(APPEND CPACK_COMPONENTS_ALL python)
set(CPACK_DEFOCARA_TARBALL_EXTRA_COMPONENTS python)  # the module in the tarball too
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-defocara)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
math(EXPR _next_minor "${DEFOCARA_PYTHON_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "defocara (= ${DEFOCARA_DEBIAN_VERSION}), python3 (>= ${DEFOCARA_PYTHON_VERSION_MAJOR}.${DEFOCARA_PYTHON_VERSION_MINOR}~), python3 (<< ${DEFOCARA_PYTHON_VERSION_MAJOR}.${_next_minor}), python3-numpy")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "depth-of-field effect on numpy arrays (Python 3)
The defocara module renders the Defocara depth-of-field effect on numpy
arrays: a frame or a batch of frames and their depth in, the blurred frames
out, through the same effect module and stand-in host as the defocara
command, with its defaults, its results to the bit and its messages, the
GIL released while frames render.
.
It takes uint8, uint16, float16 and float32 frames of any layout, renders
batches on every core, and reads the effect's depth readout; for scripts of
compositing and render-farm pipelines, and for data loaders that make
training data for deblurring, depth and bokeh models.")
