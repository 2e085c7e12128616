# The defocara command, run as a subprocess on files made by the tests.
if(TARGET defocara_cli)
  add_executable(defocara_cli_tests test_cli.cpp)
  target_link_libraries(defocara_cli_tests PRIVATE PkgConfig::OIIO GTest::gtest GTest::gtest_main)
  target_compile_definitions(defocara_cli_tests PRIVATE DEFOCARA_CLI_PATH="$<TARGET_FILE:defocara_cli>")
  add_dependencies(defocara_cli_tests defocara_cli)
  gtest_discover_tests(defocara_cli_tests DISCOVERY_TIMEOUT 60)
endif()

# defocara view's server, driven through a real HTTP client.
if(TARGET defocara_cli)
  find_package(nlohmann_json CONFIG REQUIRED)
  add_executable(defocara_view_tests test_view.cpp)
  target_link_libraries(defocara_view_tests PRIVATE PkgConfig::OIIO PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
                        GTest::gtest GTest::gtest_main)
  target_compile_definitions(defocara_view_tests PRIVATE DEFOCARA_CLI_PATH="$<TARGET_FILE:defocara_cli>")
  add_dependencies(defocara_view_tests defocara_cli)
  gtest_discover_tests(defocara_view_tests DISCOVERY_TIMEOUT 60)
endif()
