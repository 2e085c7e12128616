# Run by `cmake --install` (install.cmake): strips an installed binary, and
# writes a binary's debug information where debuggers look for it by its
# build ID (lib/debug/.build-id/xx/yyyy.debug), as Debian's debug packages do.

function(defocara_strip_installed file kind)
  # As Debian strips: everything for a program, what linking does not need
  # for a module (which keeps its dynamic symbols and its .pipl section).
  set(flags --remove-section=.comment --remove-section=.note)
  if(kind STREQUAL "MODULE")
    list(APPEND flags --strip-unneeded)
  endif()
  execute_process(COMMAND ${DEFOCARA_STRIP} ${flags} ${file} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(defocara_install_debug binary debug_root)
  execute_process(COMMAND ${DEFOCARA_READELF} -n ${binary} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${binary}: no build ID, so no place for its debug information")
  endif()
  set(dir "$ENV{DESTDIR}${debug_root}/.build-id/${CMAKE_MATCH_1}")
  set(file "${dir}/${CMAKE_MATCH_2}.debug")
  message(STATUS "Installing: ${file}")
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${DEFOCARA_OBJCOPY} --only-keep-debug --compress-debug-sections ${binary} ${file}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${file})
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
endfunction()
