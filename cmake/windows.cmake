# The Windows cross build (cmake/mingw-w64.cmake): GoogleTest built from
# Debian's source package with the cross compiler, and a canary that proves
# a crash under wine fails the run.
if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
  return()
endif()
if(NOT DEFOCARA_BUILD_TESTS)
  return()
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# find_package(GTest) then finds the targets just made.
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
  "# GoogleTest is built inside this tree (cmake/windows.cmake).\n")
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake
  "set(PACKAGE_VERSION_COMPATIBLE TRUE)\nset(PACKAGE_VERSION_EXACT TRUE)\n")

# A test that crashes must be reported as failed; if wine ever turned a
# crash into a clean exit, this one would fail the run.
enable_testing()
add_executable(defocara_crash_canary ${CMAKE_CURRENT_LIST_DIR}/crash_canary.cpp)
add_test(NAME CrashCanary COMMAND defocara_crash_canary)
set_tests_properties(CrashCanary PROPERTIES WILL_FAIL TRUE TIMEOUT 30)
