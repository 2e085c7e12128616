# The one version, read from effect/version.h, and the build's stage:
# development unless DEFOCARA_RELEASE is on (the release preset). The stage
# reaches every compile, the resource compiler and the registration bytes,
# so that the module, its resources, the command and the packages agree.
option(DEFOCARA_RELEASE "A release build: version stage 3 (release) instead of 0 (development)" OFF)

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
  set(DEFOCARA_VERSION_STAGE 3)
  set(DEFOCARA_VERSION_TEXT "${DEFOCARA_VERSION_NUMBER}")
  # Debian's version of it: "1.6.0"; a development build's "1.6.0~dev" sorts before.
  set(DEFOCARA_DEBIAN_VERSION "${DEFOCARA_VERSION_NUMBER}")
  # For the compilers (effect/version.h's default is 0) and for the
  # registration generator of the Windows cross build, compiled by hand.
  add_compile_definitions(DEFOCARA_VERSION_STAGE=3)
  set(DEFOCARA_STAGE_DEFINE -DDEFOCARA_VERSION_STAGE=3)
else()
  set(DEFOCARA_VERSION_STAGE 0)
  set(DEFOCARA_VERSION_TEXT "${DEFOCARA_VERSION_NUMBER}-dev")
  set(DEFOCARA_DEBIAN_VERSION "${DEFOCARA_VERSION_NUMBER}~dev")
  set(DEFOCARA_STAGE_DEFINE "")
endif()
message(STATUS "Defocara ${DEFOCARA_VERSION_TEXT}")
