# The packages of the command, made by CPack from what cmake/install.cmake
# installs (scripts/package runs it on a release build):
#   defocara_<version>_amd64.deb       the command, its modules, man page,
#                                      completions and documents in /usr
#   defocara-dbg_<version>_amd64.deb   their debug information
#   defocara-<version>-linux-x86_64.tar.gz   the same tree as the .deb, for
#                                      any folder (bin/, lib/defocara/, share/)
# each with a .sha256 beside it. The Windows plug-in's zip is made by the
# cross build (cmake/plugin_zip.cmake).
if(WIN32 OR NOT TARGET defocara_cli)
  return()
endif()

set(DEFOCARA_MAINTAINER "Defocara developers <defocara@example.org>" CACHE STRING
    "The Debian package's maintainer, NAME <EMAIL>")

# Debian's own documents: the licence as copyright, the changelog made from CHANGELOG.md.
# The release's own section, else [Unreleased] under this build's version.
if(DEFOCARA_VERSION_STAGE STREQUAL release)
  set(_changelog_section ${DEFOCARA_VERSION_NUMBER})
else()
  set(_changelog_section Unreleased)
endif()
set(DEFOCARA_DEBIAN_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
# Ninja makes an output's folder itself; the Makefile generator does not.
add_custom_command(
  OUTPUT ${DEFOCARA_DEBIAN_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/debian/make-changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          ${_changelog_section} ${DEFOCARA_DEBIAN_VERSION} ${DEFOCARA_MAINTAINER} ${DEFOCARA_DEBIAN_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/packaging/debian/make-changelog
  COMMENT "Writing the Debian changelog from CHANGELOG.md"
  VERBATIM)
add_custom_target(defocara_debian_changelog ALL DEPENDS ${DEFOCARA_DEBIAN_CHANGELOG})
install(FILES ${DEFOCARA_DEBIAN_CHANGELOG} packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# The packages' one time (their archives' and files' stamps): noon of the
# newest release's date in CHANGELOG.md, unless SOURCE_DATE_EPOCH says
# another (packaging/cpack_generators.cmake), so that they are the same
# bytes whenever and wherever they are made.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md _released REGEX "^## \\[[0-9.]+\\] - [0-9]+-[0-9]+-[0-9]+$" LIMIT_COUNT 1)
string(REGEX MATCH "[0-9]+-[0-9]+-[0-9]+$" _released_on "${_released}")
execute_process(COMMAND date -u -d "${_released_on} 12:00" +%s OUTPUT_VARIABLE CPACK_DEFOCARA_SOURCE_DATE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# CPack has a package holding a shared object under /usr/lib run ldconfig
# when it is installed and removed, also for the plug-ins in
# /usr/lib/defocara, which the linker never searches: the .deb is made
# again without those two scripts.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/without_ldconfig.cmake)

set(CPACK_PACKAGE_NAME defocara)
set(CPACK_PACKAGE_VENDOR "the Defocara developers")
set(CPACK_PACKAGE_VERSION ${DEFOCARA_DEBIAN_VERSION})
set(CPACK_PACKAGE_CONTACT ${DEFOCARA_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_COMPONENTS_ALL runtime imagelib debug)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# What differs between the .deb and the tarball (the prefix, the components).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_generators.cmake)
set(CPACK_DEFOCARA_TARBALL_NAME defocara-${DEFOCARA_VERSION_TEXT}-linux-x86_64)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME defocara)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "depth-of-field effect on image files by their depth
defocara applies the Defocara effect to image files: it blurs each pixel by
its distance from a focal plane, using the depth stored with the picture,
through an image pyramid at a cost per pixel that does not depend on the
blur radius. It drives the effect module through kvhost, a stand-in for the
compositing host, exactly as the host does.
.
It reads and writes OpenEXR (every part, view, channel and header passed
through; multilayer, stereo and deep frames), PNG and TIFF, and every other
format through OpenImageIO, renders single frames and sequences with
keyframed focus pulls, submits shots to Slurm clusters (defocara farm), and
chooses the focus by clicking in a browser (defocara view).")
# Other formats and colour spaces through OpenImageIO, apart: what apt
# installs with the command stays small (no Recommends, which apt installs).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "defocara-imagelib (= ${DEFOCARA_DEBIAN_VERSION})")
set(CPACK_DEBIAN_IMAGELIB_PACKAGE_NAME defocara-imagelib)
set(CPACK_DEBIAN_IMAGELIB_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_IMAGELIB_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_IMAGELIB_PACKAGE_DEPENDS "defocara (= ${DEFOCARA_DEBIAN_VERSION})")
set(CPACK_DEBIAN_IMAGELIB_DESCRIPTION "image library plug-in of defocara: JPEG, DPX, HDR and more
defocara reads and writes OpenEXR, PNG and TIFF with codecs of its own.
Every other kind of image file (JPEG, DPX, Radiance HDR, Targa, BMP ...)
and every colour space other than linear and sRGB (ICC profiles,
OpenColorIO configurations) goes through OpenImageIO, in this plug-in,
which the command loads only when a file or a conversion needs it.
.
It comes apart from the command because OpenImageIO brings many libraries
with it; without it, the command says which package to install when a file
needs it.")
set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME defocara-dbg)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "defocara (= ${DEFOCARA_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEBUG_DESCRIPTION "debug information for defocara
The debug information of the defocara command and its modules, for
debuggers and crash reports, found by the binaries' build IDs under
/usr/lib/debug/.build-id.")

if(TARGET defocara_python)
  include(${PROJECT_SOURCE_DIR}/python/packaging.cmake)
endif()

include(CPack)
