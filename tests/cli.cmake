# The defocara command, run as a subprocess on files made by the tests.
if(TARGET defocara_cli)
  add_executable(defocara_cli_tests test_cli.cpp)
  target_include_directories(defocara_cli_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(defocara_cli_tests PRIVATE PkgConfig::OIIO GTest::gtest GTest::gtest_main)
  target_compile_definitions(defocara_cli_tests PRIVATE DEFOCARA_CLI_PATH="$<TARGET_FILE:defocara_cli>")
  add_dependencies(defocara_cli_tests defocara_cli)
  gtest_discover_tests(defocara_cli_tests DISCOVERY_TIMEOUT 60)

  # Production layouts, written and read back with the OpenEXR library itself.
  find_package(OpenEXR CONFIG REQUIRED)
  add_executable(defocara_cli_exr_tests test_cli_exr.cpp)
  target_include_directories(defocara_cli_exr_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(defocara_cli_exr_tests PRIVATE OpenEXR::OpenEXR PkgConfig::OIIO GTest::gtest GTest::gtest_main)
  target_compile_definitions(defocara_cli_exr_tests PRIVATE DEFOCARA_CLI_PATH="$<TARGET_FILE:defocara_cli>")
  add_dependencies(defocara_cli_exr_tests defocara_cli)
  gtest_discover_tests(defocara_cli_exr_tests DISCOVERY_TIMEOUT 60)

  # The rules that find colour and depth, as pure logic over channel lists.
  add_executable(defocara_layout_tests test_layout.cpp ${PROJECT_SOURCE_DIR}/cli/layout.cpp)
  target_include_directories(defocara_layout_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(defocara_layout_tests PRIVATE GTest::gtest GTest::gtest_main)
  gtest_discover_tests(defocara_layout_tests DISCOVERY_TIMEOUT 60)
endif()
