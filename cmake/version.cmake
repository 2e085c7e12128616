# The one version, read from effect/version.h, and whether this build is a
# release: development unless DEFOCARA_RELEASE is on (the release preset).
# The module reports the same version word in every build (the host's
# contract fixes it, 0x000B0001, version 1.6); a release shows in the
# command's version text and the packages' names: "1.6.0", or "1.6.0-dev".
option(DEFOCARA_RELEASE "A release build: the command and the packages say 1.6.0 instead of 1.6.0-dev" OFF)

file(STRINGS ${PROJECT_SOURCE_DIR}/effect/version.h _defocara_version_lines
     REGEX "^#define DEFOCARA_(VERSION|FILE_VERSION_LINE)_(MAJOR|MINOR|BUG) [0-9]+$")
foreach(_line IN LISTS _defocara_version_lines)
  string(REGEX MATCH "(DEFOCARA_[A-Z_]+) ([0-9]+)" _ "${_line}")
  set(${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
foreach(_name VERSION_MAJOR VERSION_MINOR VERSION_BUG FILE_VERSION_LINE_MAJOR FILE_VERSION_LINE_MINOR)
  if(NOT DEFINED DEFOCARA_${_name})
    message(FATAL_ERROR "effect/version.h: DEFOCARA_${_name} not found")
  endif()
endforeach()
# The Windows version resource's "13.7.1.6": the host's release line, then the effect's version.
set(DEFOCARA_FILE_VERSION_LINE "${DEFOCARA_FILE_VERSION_LINE_MAJOR}.${DEFOCARA_FILE_VERSION_LINE_MINOR}")
set(DEFOCARA_FILE_VERSION "${DEFOCARA_FILE_VERSION_LINE}.${DEFOCARA_VERSION_MAJOR}.${DEFOCARA_VERSION_MINOR}")
if(NOT PROJECT_VERSION STREQUAL "${DEFOCARA_VERSION_MAJOR}.${DEFOCARA_VERSION_MINOR}")
  message(FATAL_ERROR "project(VERSION ${PROJECT_VERSION}) and effect/version.h "
          "(${DEFOCARA_VERSION_MAJOR}.${DEFOCARA_VERSION_MINOR}) disagree")
endif()

set(DEFOCARA_VERSION_NUMBER "${DEFOCARA_VERSION_MAJOR}.${DEFOCARA_VERSION_MINOR}.${DEFOCARA_VERSION_BUG}")
if(DEFOCARA_RELEASE)
  set(DEFOCARA_VERSION_TEXT "${DEFOCARA_VERSION_NUMBER}")
  # Debian's version of it: "1.6.0"; a development build's "1.6.0~dev" sorts before.
  set(DEFOCARA_DEBIAN_VERSION "${DEFOCARA_VERSION_NUMBER}")
else()
  set(DEFOCARA_VERSION_TEXT "${DEFOCARA_VERSION_NUMBER}-dev")
  set(DEFOCARA_DEBIAN_VERSION "${DEFOCARA_VERSION_NUMBER}~dev")
endif()
message(STATUS "Defocara ${DEFOCARA_VERSION_TEXT}")
