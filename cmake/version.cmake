# version.cmake -- the release's version, written once in project(... VERSION) of CMakeLists.txt,
# as a generated header for every program and resource script: the interface target
# korrin_version puts ${CMAKE_BINARY_DIR}/generated on the include path, and korrin_version.h
# defines KORRIN_VERSION ("1.0.0") and its parts.
set(korrin_version_dir ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${korrin_version_dir}/korrin_version.h @ONLY)
add_library(korrin_version INTERFACE)
target_include_directories(korrin_version INTERFACE ${korrin_version_dir})
