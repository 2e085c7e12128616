# OpenEXR's C core running each chunk of a flat part through its decode and
# encode pipelines, ZIP and ZIPS chunks through libdeflate, the chunks of a
# part spread over threads (cli/exr/core_*.h). The command's reader and
# writer use it where it applies and OpenEXR's C++ library elsewhere.
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)
find_package(Threads REQUIRED)
defocara_cli_library(cli_exr_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/deflate_chunks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_tasks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_part.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_read.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_header.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_write.cpp
  LINKS OpenEXR::OpenEXR OpenEXR::OpenEXRCore PkgConfig::DEFLATE Threads::Threads)
