# cmake -DPROGRAM=defocara -DFOLDER=DIR -P write_completions.cmake
# The command's own completion scripts: DIR/defocara for bash, DIR/_defocara
# for zsh; none when the command has no completion subcommand (yet).
file(MAKE_DIRECTORY ${FOLDER})
foreach(shell bash zsh)
  if(shell STREQUAL "bash")
    set(file ${FOLDER}/defocara)
  else()
    set(file ${FOLDER}/_defocara)
  endif()
  execute_process(COMMAND ${PROGRAM} completion ${shell} OUTPUT_FILE ${file}.part ERROR_VARIABLE error
                  RESULT_VARIABLE status)
  if(status EQUAL 0)
    file(RENAME ${file}.part ${file})
  else()
    file(REMOVE ${file}.part ${file})
    message(STATUS "No ${shell} completion: `defocara completion ${shell}` answers ${error}")
  endif()
endforeach()
file(TOUCH ${FOLDER}/made)
