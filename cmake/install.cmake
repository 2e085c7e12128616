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
defocara_install_binary(${DEFOCARA_IMAGE_MODULE_TARGET} ${DEFOCARA_INSTALL_MODULEDIR} MODULE)

# The documents, the README's pictures and links kept working beside it.
install(FILES README.md CHANGELOG.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES docs/farm.md docs/design.md docs/packaging.md docs/demo.png docs/view.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT runtime)
# The debug package's documents are the command's (Debian allows the link,
# for a package that depends on the one it points to).
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc\")
file(CREATE_LINK defocara \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/defocara-dbg\" SYMBOLIC)"
        COMPONENT debug EXCLUDE_FROM_ALL)

# The Python module, a package of its own (python/install.cmake).
if(TARGET defocara_python)
  include(${PROJECT_SOURCE_DIR}/python/install.cmake)
endif()
