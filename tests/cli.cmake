# The defocara command, run as a subprocess on files made by the tests.
if(TARGET defocara_cli)
  add_executable(defocara_cli_tests test_cli.cpp)
  target_link_libraries(defocara_cli_tests PRIVATE PkgConfig::OIIO GTest::gtest GTest::gtest_main)
  target_compile_definitions(defocara_cli_tests PRIVATE DEFOCARA_CLI_PATH="$<TARGET_FILE:defocara_cli>")
  add_dependencies(defocara_cli_tests defocara_cli)
  gtest_discover_tests(defocara_cli_tests DISCOVERY_TIMEOUT 60)

  # The command's codecs against the image library, pixel for pixel. The
  # module is found beside the test, as the command finds it beside itself.
  add_executable(defocara_raster_tests test_raster.cpp)
  target_link_libraries(defocara_raster_tests PRIVATE defocara_raster PkgConfig::OIIO GTest::gtest GTest::gtest_main)
  add_dependencies(defocara_raster_tests defocara_oiio)
  gtest_discover_tests(defocara_raster_tests DISCOVERY_TIMEOUT 60)

  # The frame pipeline and its thread budget, without files or an effect.
  add_executable(defocara_sequence_tests test_sequence.cpp ${PROJECT_SOURCE_DIR}/cli/sequence.cpp)
  target_link_libraries(defocara_sequence_tests PRIVATE defocara_raster kvhost GTest::gtest GTest::gtest_main)
  gtest_discover_tests(defocara_sequence_tests DISCOVERY_TIMEOUT 60)
endif()
