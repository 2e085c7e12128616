# Every package the build uses, found once for every folder (Debian 12's,
# installed by scripts/install-deps). The effect needs none: the standard
# library only.
find_package(Threads REQUIRED)

# The command (and the benchmarks of its codecs and renders).
if(DEFOCARA_BUILD_CLI)
  # Debian's CMake package of the image library names an include folder of
  # an optional dependency that may not be installed; its pkg-config file
  # does not.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(OIIO REQUIRED IMPORTED_TARGET GLOBAL OpenImageIO)  # the image library plug-in
  pkg_check_modules(OCIO REQUIRED IMPORTED_TARGET GLOBAL OpenColorIO)  # its configurations' files, checked
  pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET GLOBAL spng)         # PNG
  pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET GLOBAL libtiff-4>=4.5)
  pkg_check_modules(IMATH REQUIRED IMPORTED_TARGET GLOBAL Imath)
  pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET GLOBAL lcms2)       # ICC profiles
  pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)  # ZIP chunks of OpenEXR's C core
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)  # the viewer's server
  find_package(CLI11 CONFIG REQUIRED)
  find_package(nlohmann_json CONFIG REQUIRED)
  find_package(JPEG REQUIRED)  # libjpeg-turbo: the viewer's interactive pictures
endif()
if(DEFOCARA_BUILD_CLI OR DEFOCARA_BUILD_BENCH)
  find_package(OpenEXR CONFIG REQUIRED)
endif()

if(DEFOCARA_BUILD_TESTS)
  find_package(GTest REQUIRED)  # built in the tree for the Windows cross build (cmake/windows.cmake)
  if(DEFOCARA_BUILD_CLI)
    find_package(ZLIB REQUIRED)  # the command's tests write PNG and ZIP chunks of their own
  endif()
endif()
if(DEFOCARA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
