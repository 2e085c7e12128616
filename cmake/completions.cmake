# Bash and zsh completions, made at build time by the command itself from its
# own option tables (`defocara completion bash|zsh`, written by
# cli/completion/), installed where bash-completion and zsh look:
# share/bash-completion/completions/defocara and share/zsh/site-functions/_defocara.
# A command without that subcommand makes none (the step says so), and
# installs none.
if(WIN32 OR NOT TARGET defocara_cli OR DEFOCARA_SANITIZE)
  return()
endif()
include(GNUInstallDirs)

set(_dir ${CMAKE_BINARY_DIR}/completions)
add_custom_command(
  OUTPUT ${_dir}/made
  BYPRODUCTS ${_dir}/defocara ${_dir}/_defocara
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:defocara_cli> -DFOLDER=${_dir}
          -P ${CMAKE_CURRENT_LIST_DIR}/write_completions.cmake
  DEPENDS defocara_cli ${CMAKE_CURRENT_LIST_DIR}/write_completions.cmake
  COMMENT "Writing the bash and zsh completions from the command's option tables"
  VERBATIM)
add_custom_target(defocara_completions ALL DEPENDS ${_dir}/made)
install(FILES ${_dir}/defocara DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        COMPONENT runtime OPTIONAL)
install(FILES ${_dir}/_defocara DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions
        COMPONENT runtime OPTIONAL)
