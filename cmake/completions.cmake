# Bash and zsh completions, made at build time by the command itself from its
# own option tables (`defocara completion bash|zsh`, written by
# cli/completion/), installed where bash-completion and zsh look:
# share/bash-completion/completions/defocara and share/zsh/site-functions/_defocara.
# Made only once the generator is part of the command (its sources in
# defocara_cli, or a target defocara_completion linked into it).
if(WIN32 OR NOT TARGET defocara_cli OR DEFOCARA_SANITIZE)
  return()
endif()
include(GNUInstallDirs)

get_target_property(_cli_sources defocara_cli SOURCES)
list(FILTER _cli_sources INCLUDE REGEX "completion/")
if(TARGET defocara_completion OR _cli_sources)
  set(DEFOCARA_COMPLETIONS ON)
else()
  set(DEFOCARA_COMPLETIONS OFF)
  message(STATUS "Completions: not made (the command has no completion subcommand yet)")
  return()
endif()

set(_dir ${CMAKE_BINARY_DIR}/completions)
foreach(shell bash zsh)
  if(shell STREQUAL "bash")
    set(_file ${_dir}/defocara)
    set(_destination ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
  else()
    set(_file ${_dir}/_defocara)
    set(_destination ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions)
  endif()
  add_custom_command(
    OUTPUT ${_file}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:defocara_cli> -DSHELL=${shell} -DOUTPUT=${_file}
            -P ${CMAKE_CURRENT_LIST_DIR}/write_completion.cmake
    DEPENDS defocara_cli ${CMAKE_CURRENT_LIST_DIR}/write_completion.cmake
    COMMENT "Writing the ${shell} completion from the command's option tables"
    VERBATIM)
  list(APPEND _completion_files ${_file})
  install(FILES ${_file} DESTINATION ${_destination} COMPONENT runtime)
endforeach()
add_custom_target(defocara_completions ALL DEPENDS ${_completion_files})
