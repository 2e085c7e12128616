# The defocara command, run as a subprocess on files made by the tests.
if(TARGET defocara_cli)
  add_executable(defocara_cli_tests test_cli.cpp test_cli_signals.cpp test_cli_full_disk.cpp test_cli_hostile.cpp)
  target_include_directories(defocara_cli_tests PRIVATE ${PROJECT_SOURCE_DIR})
  find_package(ZLIB REQUIRED)
  target_link_libraries(defocara_cli_tests PRIVATE PkgConfig::OIIO ZLIB::ZLIB GTest::gtest GTest::gtest_main)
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
  add_executable(defocara_layout_tests test_layout.cpp)
  target_include_directories(defocara_layout_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(defocara_layout_tests PRIVATE cli_exr GTest::gtest GTest::gtest_main)
  gtest_discover_tests(defocara_layout_tests DISCOVERY_TIMEOUT 60)
endif()

# The command's own pieces that need no image library, linked in directly
# (POSIX files and processes: the command is built for Linux only).
if(TARGET defocara_cli)
  add_executable(defocara_cli_unit_tests
    test_cli_files.cpp
    test_cli_memory.cpp
    test_cli_shell_quote.cpp
  )
  target_include_directories(defocara_cli_unit_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(defocara_cli_unit_tests PRIVATE cli_base GTest::gtest GTest::gtest_main)
  gtest_discover_tests(defocara_cli_unit_tests DISCOVERY_TIMEOUT 60)
endif()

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

if(TARGET defocara_cli)
  # The command's codecs against the image library, pixel for pixel. The
  # module is found beside the test, as the command finds it beside itself.
  add_executable(defocara_raster_tests test_raster.cpp)
  target_link_libraries(defocara_raster_tests PRIVATE cli_codecs PkgConfig::OIIO GTest::gtest GTest::gtest_main)
  add_dependencies(defocara_raster_tests defocara_imagelib)
  gtest_discover_tests(defocara_raster_tests DISCOVERY_TIMEOUT 60)

  # The frame pipeline and its thread budget, without files or an effect.
  add_executable(defocara_sequence_tests test_sequence.cpp)
  target_link_libraries(defocara_sequence_tests PRIVATE cli_run GTest::gtest GTest::gtest_main)
  gtest_discover_tests(defocara_sequence_tests DISCOVERY_TIMEOUT 60)
endif()
