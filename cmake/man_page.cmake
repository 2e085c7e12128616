# defocara(1), made at build time by help2man from the command's own --help
# and every subcommand's, so that it cannot drift from them
# (cmake/make_man_page.cmake); installed gzipped to share/man/man1.
if(WIN32 OR NOT TARGET defocara_cli OR DEFOCARA_SANITIZE)
  return()
endif()
include(GNUInstallDirs)
find_program(DEFOCARA_HELP2MAN help2man REQUIRED)
find_program(DEFOCARA_GZIP gzip REQUIRED)

set(DEFOCARA_MAN_PAGE ${CMAKE_BINARY_DIR}/man/defocara.1)
add_custom_command(
  OUTPUT ${DEFOCARA_MAN_PAGE} ${DEFOCARA_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${DEFOCARA_HELP2MAN} -DPROGRAM=$<TARGET_FILE:defocara_cli>
          -DVERSION=${DEFOCARA_VERSION_TEXT} -DSTATIC_SECTIONS=${PROJECT_SOURCE_DIR}/packaging/defocara.h2m
          -DOUTPUT=${DEFOCARA_MAN_PAGE} -P ${CMAKE_CURRENT_LIST_DIR}/make_man_page.cmake
  COMMAND ${DEFOCARA_GZIP} -9nf -k ${DEFOCARA_MAN_PAGE}
  DEPENDS defocara_cli ${CMAKE_CURRENT_LIST_DIR}/make_man_page.cmake ${PROJECT_SOURCE_DIR}/packaging/defocara.h2m
  COMMENT "Writing the man page defocara(1) from the command's help"
  VERBATIM)
add_custom_target(defocara_man_page ALL DEPENDS ${DEFOCARA_MAN_PAGE})
install(FILES ${DEFOCARA_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
