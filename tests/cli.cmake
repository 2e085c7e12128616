# The defocara command, run as a subprocess on files made by the tests.
if(TARGET defocara_cli)
  add_executable(defocara_cli_tests test_cli.cpp test_cli_signals.cpp)
  target_link_libraries(defocara_cli_tests PRIVATE PkgConfig::OIIO GTest::gtest GTest::gtest_main)
  target_compile_definitions(defocara_cli_tests PRIVATE DEFOCARA_CLI_PATH="$<TARGET_FILE:defocara_cli>")
  add_dependencies(defocara_cli_tests defocara_cli)
  gtest_discover_tests(defocara_cli_tests DISCOVERY_TIMEOUT 60)
endif()

# The command's own pieces that need no image library, linked in directly.
add_executable(defocara_cli_unit_tests
  test_cli_files.cpp
  ${PROJECT_SOURCE_DIR}/cli/files.cpp
)
target_include_directories(defocara_cli_unit_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(defocara_cli_unit_tests PRIVATE GTest::gtest GTest::gtest_main)
gtest_discover_tests(defocara_cli_unit_tests DISCOVERY_TIMEOUT 60)

# defocara farm on a real Slurm: a one-machine cluster started for the test
# and stopped whatever happens. Skipped (status 77, the reason in its output)
# only where the daemons cannot run: not root, or Slurm or munge missing.
if(TARGET defocara_cli)
  add_executable(defocara_hold_lease hold_lease.cpp)
  add_test(NAME CliFarmOnLocalSlurm
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/slurm-local run --timeout 540
            bash ${CMAKE_CURRENT_SOURCE_DIR}/farm_slurm.sh $<TARGET_FILE:defocara_cli>
            $<TARGET_FILE:defocara_hold_lease>)
  set_tests_properties(CliFarmOnLocalSlurm PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
