# The registration resource, carried in the module file: on Linux the bytes
# sit in the module's own ELF section ".pipl"; on Windows they are the "PIPL"
# resource, beside a version resource and a manifest (resources/defocara.rc).
# The bytes are built once, from the table in resources/registration.h.
set(DEFOCARA_RES_DIR ${PROJECT_SOURCE_DIR}/resources)
target_include_directories(defocara PRIVATE ${PROJECT_SOURCE_DIR})

if(NOT WIN32)
  target_sources(defocara PRIVATE ${DEFOCARA_RES_DIR}/registration.cpp)
  set_source_files_properties(${DEFOCARA_RES_DIR}/registration.cpp PROPERTIES
    COMPILE_OPTIONS "${DEFOCARA_WARNINGS}")
  return()
endif()

# Windows: the host's module is Defocara.dll.
set_target_properties(defocara PROPERTIES PREFIX "" OUTPUT_NAME Defocara)
# Only what is marked for export leaves the DLL (the entry point).
target_link_options(defocara PRIVATE -Wl,--exclude-all-symbols)

# The resource script includes the bytes as a file, written by a small
# program that runs on the build machine.
set(DEFOCARA_PIPL_BIN ${CMAKE_CURRENT_BINARY_DIR}/resources/registration.bin)
if(CMAKE_CROSSCOMPILING)
  find_program(DEFOCARA_BUILD_CXX NAMES c++ g++ clang++ REQUIRED)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/resources/pipl_gen)
  add_custom_command(
    OUTPUT ${gen}
    COMMAND ${DEFOCARA_BUILD_CXX} -std=c++20 -O1 -I${PROJECT_SOURCE_DIR}
            -MD -MF ${gen}.d -o ${gen} ${DEFOCARA_RES_DIR}/pipl_gen.cpp
    DEPFILE ${gen}.d
    DEPENDS ${DEFOCARA_RES_DIR}/pipl_gen.cpp
    COMMENT "Building the registration generator for the build machine")
  set(gen_dep ${gen})
else()
  add_executable(defocara_pipl_gen ${DEFOCARA_RES_DIR}/pipl_gen.cpp)
  target_include_directories(defocara_pipl_gen PRIVATE ${PROJECT_SOURCE_DIR})
  set(gen $<TARGET_FILE:defocara_pipl_gen>)
  set(gen_dep defocara_pipl_gen)
endif()
add_custom_command(
  OUTPUT ${DEFOCARA_PIPL_BIN}
  COMMAND ${gen} ${DEFOCARA_PIPL_BIN}
  DEPENDS ${gen_dep}
  COMMENT "Writing the registration bytes")

target_sources(defocara PRIVATE ${DEFOCARA_RES_DIR}/defocara.rc ${DEFOCARA_PIPL_BIN})
target_include_directories(defocara PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/resources ${DEFOCARA_RES_DIR})
# The build does not see the files named inside the script unless told.
set_source_files_properties(${DEFOCARA_RES_DIR}/defocara.rc PROPERTIES
  OBJECT_DEPENDS "${DEFOCARA_PIPL_BIN};${DEFOCARA_RES_DIR}/defocara.manifest")
