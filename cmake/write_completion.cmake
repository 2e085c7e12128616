# cmake -DPROGRAM=defocara -DSHELL=bash|zsh -DOUTPUT=FILE -P write_completion.cmake
# The command's own completion script for the shell, written to FILE.
execute_process(COMMAND ${PROGRAM} completion ${SHELL} OUTPUT_FILE ${OUTPUT}.part RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL}: status ${status}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
