# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE): the .debs
# install into /usr, the -dbg package beside them; the tarball is the
# runtime tree alone (with the image library's plug-in and the Python
# module), at its root, to be unpacked into any folder. Every package is
# stamped with one time (cmake/packaging.cmake).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_DEFOCARA_SOURCE_DATE_EPOCH})
endif()
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_COMPONENTS_ALL runtime imagelib ${CPACK_DEFOCARA_TARBALL_EXTRA_COMPONENTS})
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_DEFOCARA_TARBALL_NAME}")
endif()
