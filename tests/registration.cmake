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
if(WIN32)
  # Under Windows the module is the DLL: its resources are read both ways.
  target_compile_definitions(defocara_registration_tests PRIVATE
    DEFOCARA_WINDOWS_DLL="$<TARGET_FILE:defocara>")
elseif(DEFOCARA_WINDOWS_DLL)
  target_compile_definitions(defocara_registration_tests PRIVATE
    DEFOCARA_WINDOWS_DLL="${DEFOCARA_WINDOWS_DLL}")
  # The DLL's export and import lists, as the binutils see them.
  find_program(DEFOCARA_MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
  add_test(NAME WindowsDllSymbols.EntryPointOnlyAndSystemImports
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_dll_symbols.sh
            ${DEFOCARA_WINDOWS_DLL} ${DEFOCARA_MINGW_OBJDUMP})
endif()
add_dependencies(defocara_registration_tests defocara)
gtest_discover_tests(defocara_registration_tests DISCOVERY_TIMEOUT 60)
