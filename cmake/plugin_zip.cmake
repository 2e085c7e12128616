# The plug-in release for the host, from the Windows cross build:
# Defocara-<version>-win64.zip holds Defocara.dll, its SHA-256 checksum, a
# short install note and the licence, in a folder of the same name.
# A release build's DLL is stripped when it is linked (effect/CMakeLists.txt),
# so the file its tests run on under wine is byte for byte the one in the
# zip; the debug information stays in the build tree, as Defocara.dll.debug.
if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
  return()
endif()

# Text files for Windows: CRLF line ends.
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/INSTALL.txt ${CMAKE_BINARY_DIR}/zip/INSTALL.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/zip/LICENSE.txt COPYONLY)
file(READ ${CMAKE_BINARY_DIR}/zip/LICENSE.txt _license)
string(REPLACE "\n" "\r\n" _license "${_license}")
file(WRITE ${CMAKE_BINARY_DIR}/zip/LICENSE.txt "${_license}")

install(TARGETS defocara RUNTIME DESTINATION . COMPONENT plugin LIBRARY DESTINATION . COMPONENT plugin)
install(FILES ${CMAKE_BINARY_DIR}/zip/INSTALL.txt ${CMAKE_BINARY_DIR}/zip/LICENSE.txt DESTINATION . COMPONENT plugin)
# The checksum of the DLL as installed, in sha256sum's form.
install(CODE [[
  set(dll "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/Defocara.dll")
  file(SHA256 "${dll}" sum)
  file(WRITE "${dll}.sha256" "${sum}  Defocara.dll\n")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dll}.sha256")
]] COMPONENT plugin)

set(CPACK_PACKAGE_NAME Defocara)
set(CPACK_PACKAGE_VENDOR "the Defocara developers")
set(CPACK_PACKAGE_VERSION ${DEFOCARA_VERSION_TEXT})
set(CPACK_PACKAGE_FILE_NAME Defocara-${DEFOCARA_VERSION_TEXT}-win64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR ZIP)
set(CPACK_COMPONENTS_ALL plugin)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
