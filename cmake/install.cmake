# What `cmake --install` lays out (GNUInstallDirs), and so what the packages
# hold: the command in bin/, its two plug-in modules in a private folder
# lib/defocara/ (where the command looks, beside bin/: not the multiarch
# library folder), the man page, completions and documents under share/.
# Installed binaries are stripped; their debug information goes to
# lib/debug/.build-id/, in the component "debug" (the -dbg package), which a
# plain `cmake --install` leaves out: `cmake --install DIR --component debug`.
if(WIN32 OR NOT TARGET defocara_cli)
  return()
endif()
include(GNUInstallDirs)

set(DEFOCARA_INSTALL_MODULEDIR lib/defocara)
# The image library's plug-in module, under its old target name or its new one.
if(TARGET defocara_imagelib)
  set(DEFOCARA_IMAGE_MODULE_TARGET defocara_imagelib)
else()
  set(DEFOCARA_IMAGE_MODULE_TARGET defocara_oiio)
endif()

find_program(DEFOCARA_READELF NAMES readelf REQUIRED)
install(CODE "set(DEFOCARA_STRIP \"${CMAKE_STRIP}\")
set(DEFOCARA_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(DEFOCARA_READELF \"${DEFOCARA_READELF}\")" ALL_COMPONENTS)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_binary.cmake ALL_COMPONENTS)

# A binary installed stripped (runtime, or the component named after the
# kind) and its debug information (debug).
function(defocara_install_binary target destination kind)
  set(component runtime)
  if(ARGC GREATER 3)
    set(component ${ARGV3})
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT ${component}
                            LIBRARY DESTINATION ${destination} COMPONENT ${component})
  install(CODE "defocara_strip_installed(\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\" ${kind})"
          COMPONENT ${component})
  install(CODE "defocara_install_debug(\"$<TARGET_FILE:${target}>\" \"\${CMAKE_INSTALL_PREFIX}/lib/debug\")"
          COMPONENT debug EXCLUDE_FROM_ALL)
endfunction()

defocara_install_binary(defocara_cli ${CMAKE_INSTALL_BINDIR} PROGRAM)
defocara_install_binary(defocara ${DEFOCARA_INSTALL_MODULEDIR} MODULE)
# The image library's plug-in, a package of its own (defocara-imagelib):
# OpenImageIO brings hundreds of packages, which EXR, PNG and TIFF need none of.
defocara_install_binary(${DEFOCARA_IMAGE_MODULE_TARGET} ${DEFOCARA_INSTALL_MODULEDIR} MODULE imagelib)
# Its documents are the command's, which it depends on.
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc\")
file(CREATE_LINK defocara \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/defocara-imagelib\" SYMBOLIC)"
        COMPONENT imagelib)

# The documents, and every file the README links (its pictures, the notes
# in docs/), found in the README itself so that none is left out: its links
# work where it is installed.
install(FILES README.md CHANGELOG.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md _readme)
string(REPLACE "](" "\n@(" _readme "${_readme}")  # a list holds no brackets
string(REGEX MATCHALL "\n@\\([^)#:\n]+\\)" _readme_links "${_readme}")
list(REMOVE_DUPLICATES _readme_links)
foreach(_link IN LISTS _readme_links)
  string(REGEX REPLACE "^\n@\\((.*)\\)$" "\\1" _file "${_link}")
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${_file})
    message(FATAL_ERROR "README.md links ${_file}, which is not there")
  endif()
  get_filename_component(_folder "${_file}" DIRECTORY)
  install(FILES ${_file} DESTINATION ${CMAKE_INSTALL_DOCDIR}/${_folder} COMPONENT runtime)
endforeach()
# The debug package's documents are the command's (Debian allows the link,
# for a package that depends on the one it points to).
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc\")
file(CREATE_LINK defocara \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/defocara-dbg\" SYMBOLIC)"
        COMPONENT debug EXCLUDE_FROM_ALL)

# The Python module, a package of its own (python/install.cmake).
if(TARGET defocara_python)
  include(${PROJECT_SOURCE_DIR}/python/install.cmake)
endif()
