# The one version, read from effect/version.h, and what this build is of
# it. The module reports the same version word in every build (the host's
# contract fixes it, 0x000B0001, version 1.6); the command's version text,
# the packages' names and the Debian version say which build it is, by
# git describe's and Debian's habits (N the version, here 1.6.0):
#   the release N   a release build (DEFOCARA_RELEASE, the release preset)
#                   of the commit tagged vN, or, before the tag is made, of
#                   the commit that dated N in CHANGELOG.md: "1.6.0", Debian
#                   1.6.0
#   after N         any other build once CHANGELOG.md dates N: as git
#                   describe names it, "1.6.0-5-gabc1234" (5 commits after
#                   N, at abc1234; "-dirty" with changes not committed),
#                   Debian 1.6.0+5.gabc1234 (after 1.6.0, before 1.6.1);
#                   without git, "1.6.0+dev"
#   before N        N not released yet: "1.6.0-dev", Debian 1.6.0~dev
#                   (before 1.6.0)
option(DEFOCARA_RELEASE "A release build: says 1.6.0 when it is the commit of the release 1.6.0" OFF)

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
set(_n ${DEFOCARA_VERSION_NUMBER})
string(REPLACE "." "\\." _n_pattern "${_n}")

# What CHANGELOG.md says: whether N is released (dated), and whether
# anything is listed as unreleased.
file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md _changelog)
string(REGEX MATCH "\n## \\[${_n_pattern}\\] - [0-9][0-9][0-9][0-9]-" _dated "${_changelog}")
string(REGEX MATCH "\n## \\[Unreleased\\][^\n]*\n(([^#\n][^\n]*)?\n|###[^\n]*\n)*" _unreleased "${_changelog}")
string(REGEX MATCH "\n- " _unreleased_entries "${_unreleased}")

# What git says of the commit built: how many commits it is after N (the tag
# vN, else the commit that dated N), its name, and changes not committed.
set(_git FALSE)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE _hash OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _no_git ERROR_QUIET)
  if(NOT _no_git)
    set(_git TRUE)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse -q --verify "refs/tags/v${_n}^{commit}"
                    OUTPUT_VARIABLE _base OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _base)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%H
                              "-G^## \\[${_n_pattern}\\] - [0-9]" -- CHANGELOG.md
                      OUTPUT_VARIABLE _base OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    set(_after 0)
    if(_base)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-list --count ${_base}..HEAD
                      OUTPUT_VARIABLE _after OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE _changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A commit, a checkout or a tag configures again, so the name follows.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --absolute-git-dir
                    OUTPUT_VARIABLE _git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(_f logs/HEAD packed-refs)
      if(EXISTS ${_git_dir}/${_f})
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_git_dir}/${_f})
      endif()
    endforeach()
  endif()
endif()

if(NOT _dated)
  set(DEFOCARA_VERSION_STAGE before)
elseif(DEFOCARA_RELEASE AND _git AND _after EQUAL 0 AND NOT _changes)
  set(DEFOCARA_VERSION_STAGE release)
elseif(DEFOCARA_RELEASE AND NOT _git AND NOT _unreleased_entries)
  set(DEFOCARA_VERSION_STAGE release)
else()
  set(DEFOCARA_VERSION_STAGE after)
endif()
if(DEFOCARA_VERSION_STAGE STREQUAL release)
  set(DEFOCARA_VERSION_TEXT "${_n}")
  set(DEFOCARA_DEBIAN_VERSION "${_n}")
elseif(DEFOCARA_VERSION_STAGE STREQUAL before)
  set(DEFOCARA_VERSION_TEXT "${_n}-dev")
  set(DEFOCARA_DEBIAN_VERSION "${_n}~dev")
elseif(_git)
  set(DEFOCARA_VERSION_TEXT "${_n}-${_after}-g${_hash}")
  set(DEFOCARA_DEBIAN_VERSION "${_n}+${_after}.g${_hash}")
  if(_changes)
    string(APPEND DEFOCARA_VERSION_TEXT "-dirty")
    string(APPEND DEFOCARA_DEBIAN_VERSION ".dirty")
  endif()
else()
  set(DEFOCARA_VERSION_TEXT "${_n}+dev")
  set(DEFOCARA_DEBIAN_VERSION "${_n}+dev")
endif()
# For the packages' tests: what the build calls itself, in both forms.
file(WRITE ${CMAKE_BINARY_DIR}/version.txt "${DEFOCARA_VERSION_TEXT} ${DEFOCARA_DEBIAN_VERSION}\n")
message(STATUS "Defocara ${DEFOCARA_VERSION_TEXT} (Debian ${DEFOCARA_DEBIAN_VERSION})")
