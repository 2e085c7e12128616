# The defocara command, run as a subprocess on files made by the tests.
if(TARGET defocara_cli)
  add_executable(defocara_cli_tests test_cli.cpp)
  target_link_libraries(defocara_cli_tests PRIVATE PkgConfig::OIIO GTest::gtest GTest::gtest_main)
  target_compile_definitions(defocara_cli_tests PRIVATE DEFOCARA_CLI_PATH="$<TARGET_FILE:defocara_cli>")
  add_dependencies(defocara_cli_tests defocara_cli)
  gtest_discover_tests(defocara_cli_tests DISCOVERY_TIMEOUT 60)
endif()
