# The registration resource, read from the module files this build (and the
# Windows cross build) made.
set(DEFOCARA_WINDOWS_DLL "" CACHE FILEPATH
  "A cross-built Defocara.dll whose resources the Linux tests check too (empty: none)")

add_executable(defocara_registration_tests
  test_registration.cpp
  pe_resources.cpp
)
target_include_directories(defocara_registration_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(defocara_registration_tests PRIVATE ${DEFOCARA_WARNINGS})
target_link_libraries(defocara_registration_tests PRIVATE kvhost GTest::gtest GTest::gtest_main)
target_compile_definitions(defocara_registration_tests PRIVATE
  DEFOCARA_MODULE_PATH="$<TARGET_FILE:defocara>")
if(DEFOCARA_WINDOWS_DLL AND NOT WIN32)
  target_compile_definitions(defocara_registration_tests PRIVATE
    DEFOCARA_WINDOWS_DLL="${DEFOCARA_WINDOWS_DLL}")
endif()
add_dependencies(defocara_registration_tests defocara)
gtest_discover_tests(defocara_registration_tests DISCOVERY_TIMEOUT 60)
