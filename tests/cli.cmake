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

# The viewer's page in headless Chromium (scripts/install-deps installs
# Chromium, Node.js and the driver's npm packages).
if(TARGET defocara_cli AND NOT WIN32)
  find_program(DEFOCARA_NODE NAMES node nodejs)
  if(NOT DEFOCARA_NODE)
    set(DEFOCARA_NODE node)
  endif()
  add_test(NAME BrowserView
           COMMAND ${DEFOCARA_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/view.test.mjs
                   --defocara $<TARGET_FILE:defocara_cli> --work ${CMAKE_CURRENT_BINARY_DIR}/browser
                   --screenshot ${CMAKE_CURRENT_BINARY_DIR}/browser/view.png)
  set_tests_properties(BrowserView PROPERTIES TIMEOUT 180)
endif()
