# Run by cpack after the packages are made (CPACK_POST_BUILD_SCRIPTS): each
# .deb whose postinst and postrm only run ldconfig, as CPack writes them for
# the plug-ins under /usr/lib/defocara, is made again without them by
# dpkg-deb (its stamps SOURCE_DATE_EPOCH's, as CPack's). Any other script
# is kept, and stops nothing.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  set(dropped FALSE)
  foreach(script postinst postrm)
    set(path ${tree}/DEBIAN/${script})
    if(NOT EXISTS ${path})
      continue()
    endif()
    file(READ ${path} text)
    # CPack's: "#!/bin/sh", "set -e", and ldconfig on configure or remove.
    string(REGEX REPLACE "#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|ldconfig|fi|[ \t\n]" ""
           rest "${text}")
    if(rest STREQUAL "")
      file(REMOVE ${path})
      set(dropped TRUE)
    endif()
  endforeach()
  if(dropped)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${deb}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
