# cmake -DHELP2MAN=... -DPROGRAM=defocara -DVERSION=1.6.0 -DSTATIC_SECTIONS=packaging/defocara.h2m
#       -DOUTPUT=defocara.1 -P make_man_page.cmake
# help2man writes the page from `defocara --help`; a COMMANDS section holds
# every subcommand's --help (farm's own subcommands too), each put into
# roff by help2man as well and set under a heading of its own.

# The subcommands a --help lists: the lines under "Subcommands:".
function(list_subcommands help out)
  set(names "")
  set(in_list FALSE)
  string(REPLACE "\n" ";" lines "${help}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Subcommands:")
      set(in_list TRUE)
    elseif(line MATCHES "^[^ ]")
      set(in_list FALSE)
    elseif(in_list AND line MATCHES "^  ([a-z][a-z0-9-]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(run_help words out)
  execute_process(COMMAND ${PROGRAM} ${words} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${words} --help: status ${status}")
  endif()
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

# One subcommand's section: its usage as the heading, then help2man's roff of
# its description, positionals and options, their headings made paragraphs.
function(command_section words out)
  run_help("${words}" help)
  if(NOT help MATCHES "Usage: [^ \n]+ ([^\n]*)")
    message(FATAL_ERROR "${PROGRAM} ${words} --help: no usage line")
  endif()
  set(usage "defocara ${CMAKE_MATCH_1}")
  string(REPLACE ";" " " spaced "${words}")
  execute_process(COMMAND ${HELP2MAN} --no-info --version-string=${VERSION} --name=x
                          "--help-option=${spaced} --help" ${PROGRAM}
                  OUTPUT_VARIABLE page RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man on ${spaced}: status ${status}")
  endif()
  string(FIND "${page}" ".SH DESCRIPTION\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "help2man on ${spaced}: no description")
  endif()
  math(EXPR at "${at} + 16")
  string(SUBSTRING "${page}" ${at} -1 body)
  string(REGEX REPLACE "\n\\.SH ([^\n]*)" "\n.PP\n\\\\fB\\1\\\\fR" body "\n${body}")
  string(REGEX REPLACE "\n\\.SS \"([^\n]*)\"" "\n.PP\n\\\\fB\\1\\\\fR" body "${body}")
  # "OPTIONS" as help2man names it; "Options:" as the help says it.
  string(REPLACE "\\fBOPTIONS\\fR" "\\fBOptions:\\fR" body "${body}")
  string(REPLACE "-" "\\-" usage "${usage}")
  set(${out} ".SS \"${usage}\"${body}" PARENT_SCOPE)
endfunction()

run_help("" top)
list_subcommands("${top}" commands)
if(NOT commands)
  message(FATAL_ERROR "${PROGRAM} --help lists no subcommands")
endif()
set(sections "[COMMANDS]\n")
foreach(command IN LISTS commands)
  run_help("${command}" help)
  list_subcommands("${help}" subcommands)
  command_section("${command}" text)
  string(APPEND sections "${text}")
  foreach(sub IN LISTS subcommands)
    command_section("${command};${sub}" text)
    string(APPEND sections "${text}")
  endforeach()
endforeach()
file(WRITE ${OUTPUT}.commands.h2m "${sections}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --version-string=${VERSION}
          "--name=defocus images by their depth with the Defocara effect"
          --include=${STATIC_SECTIONS} --include=${OUTPUT}.commands.h2m --output=${OUTPUT} ${PROGRAM}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man: status ${status}")
endif()
