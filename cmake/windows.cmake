# windows.cmake -- the native Win32 build: korrin-test.exe, one static file of the GUI subsystem,
# with the Win32 backends of platform/, korrin-exchange.exe, one static console program with the
# window layer without a display, OpenSSL, Mini-XML, libxml2, yaml-cpp, libcsv, SQLite and libpq
# from the dependency cache, korrin-device.exe, and the driver and the check programs of the Wine
# end-to-end suite.
# Included by the top CMakeLists.txt when the target system is Windows.

# KORRIN_WINDOWS_DEPS:
# "OPENSSL_DIR;MXML_DIR;LIBXML2_DIR;YAML_CPP_DIR;LIBCSV_DIR;SQLITE3_DIR;LIBPQ_DIR", as
# scripts/windows-deps.sh prints them.
set(KORRIN_WINDOWS_DEPS "" CACHE STRING
    "Folders of the static OpenSSL, Mini-XML, libxml2, yaml-cpp, libcsv, SQLite and libpq for Windows")
list(LENGTH KORRIN_WINDOWS_DEPS deps_count)
if(NOT deps_count EQUAL 7)
  message(FATAL_ERROR "KORRIN_WINDOWS_DEPS must name the OpenSSL, the Mini-XML, the libxml2, "
                      "the yaml-cpp, the libcsv, the SQLite and the libpq folder "
                      "(scripts/windows-deps.sh prints them; scripts/build-windows.sh passes them)")
endif()
list(GET KORRIN_WINDOWS_DEPS 0 openssl_dir)
list(GET KORRIN_WINDOWS_DEPS 1 mxml_dir)
list(GET KORRIN_WINDOWS_DEPS 2 libxml2_dir)
list(GET KORRIN_WINDOWS_DEPS 3 yaml_cpp_dir)
list(GET KORRIN_WINDOWS_DEPS 4 libcsv_dir)
list(GET KORRIN_WINDOWS_DEPS 5 sqlite3_dir)
list(GET KORRIN_WINDOWS_DEPS 6 libpq_dir)
foreach(f ${openssl_dir}/lib/libssl.a ${openssl_dir}/lib/libcrypto.a ${mxml_dir}/lib/libmxml.a
          ${libxml2_dir}/lib/libxml2.a ${libxml2_dir}/include/libxml/xpath.h
          ${yaml_cpp_dir}/lib/libyaml-cpp.a ${yaml_cpp_dir}/include/yaml-cpp/yaml.h
          ${libcsv_dir}/lib/libcsv.a ${libcsv_dir}/include/csv.h
          ${sqlite3_dir}/lib/libsqlite3.a ${sqlite3_dir}/include/sqlite3.h
          ${libpq_dir}/lib/libpq.a ${libpq_dir}/include/libpq-fe.h)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "missing ${f}: run scripts/windows-deps.sh")
  endif()
endforeach()

# Windows 7 and later; wide (W) functions by default.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

add_library(korrin_openssl_crypto STATIC IMPORTED)
set_target_properties(korrin_openssl_crypto PROPERTIES
  IMPORTED_LOCATION ${openssl_dir}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${openssl_dir}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;user32;advapi32")
add_library(korrin_openssl_ssl STATIC IMPORTED)
set_target_properties(korrin_openssl_ssl PROPERTIES
  IMPORTED_LOCATION ${openssl_dir}/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${openssl_dir}/include
  INTERFACE_LINK_LIBRARIES korrin_openssl_crypto)
add_library(korrin_mxml STATIC IMPORTED)
set_target_properties(korrin_mxml PROPERTIES
  IMPORTED_LOCATION ${mxml_dir}/lib/libmxml.a
  INTERFACE_INCLUDE_DIRECTORIES ${mxml_dir}/include)
# libxml2 (the checks and schemas of korrin-exchange): its headers declare the library's
# variables as a DLL's imports unless LIBXML_STATIC is defined.
add_library(korrin_libxml2 STATIC IMPORTED)
set_target_properties(korrin_libxml2 PROPERTIES
  IMPORTED_LOCATION ${libxml2_dir}/lib/libxml2.a
  INTERFACE_INCLUDE_DIRECTORIES ${libxml2_dir}/include
  INTERFACE_COMPILE_DEFINITIONS LIBXML_STATIC
  INTERFACE_LINK_LIBRARIES ws2_32)
# yaml-cpp 0.7 (the scenario files of korrin-exchange): a static build needs no definition.
add_library(korrin_yaml_cpp STATIC IMPORTED)
set_target_properties(korrin_yaml_cpp PROPERTIES
  IMPORTED_LOCATION ${yaml_cpp_dir}/lib/libyaml-cpp.a
  INTERFACE_INCLUDE_DIRECTORIES ${yaml_cpp_dir}/include)
# libcsv 3.0 (the CSV files of korrin-exchange): plain C, its header declares the functions
# extern "C" and marks nothing for a DLL.
add_library(korrin_libcsv STATIC IMPORTED)
set_target_properties(korrin_libcsv PROPERTIES
  IMPORTED_LOCATION ${libcsv_dir}/lib/libcsv.a
  INTERFACE_INCLUDE_DIRECTORIES ${libcsv_dir}/include)
# SQLite 3.40 (the results store of korrin-exchange in one file): the amalgamation compiled
# static and thread-safe; its header marks nothing for a DLL.
add_library(korrin_sqlite3 STATIC IMPORTED)
set_target_properties(korrin_sqlite3 PROPERTIES
  IMPORTED_LOCATION ${sqlite3_dir}/lib/libsqlite3.a
  INTERFACE_INCLUDE_DIRECTORIES ${sqlite3_dir}/include)
# libpq 15 (the results store of korrin-exchange in PostgreSQL): one static library with the
# parts of PostgreSQL's src/common and src/port it calls, TLS through the OpenSSL above, SSPI
# from secur32, the home folder's files through shell32.
add_library(korrin_libpq STATIC IMPORTED)
set_target_properties(korrin_libpq PROPERTIES
  IMPORTED_LOCATION ${libpq_dir}/lib/libpq.a
  INTERFACE_INCLUDE_DIRECTORIES ${libpq_dir}/include
  INTERFACE_LINK_LIBRARIES "korrin_openssl_ssl;secur32;ws2_32;shell32;advapi32")

# Everything is linked static: no DLL but the system's beside the program.
set(korrin_static_link -static -static-libgcc -static-libstdc++)
# The program file carries no symbols or debug data of the build machine.
set(korrin_strip -s)

# The Win32 platform services (sockets, threads, files, clock, trace, console events) and the
# toolkit-free part of the window layer, shared by both front ends.
add_library(korrin_platform STATIC
  platform/cp1251.cpp
  platform/file_dialog.cpp
  platform/window_changes.cpp
  platform/win32/arguments.cpp
  platform/win32/clock.cpp
  platform/win32/files.cpp
  platform/win32/interrupt.cpp
  platform/win32/process.cpp
  platform/win32/socket.cpp
  platform/win32/text.cpp
  platform/win32/thread.cpp
  platform/win32/trace.cpp
  platform/trace_queue.cpp
)
target_include_directories(korrin_platform PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(korrin_platform PUBLIC ws2_32 advapi32 shell32)

add_library(korrin_resources STATIC
  resources/main_dialog.cpp
  resources/icon.cpp
)
target_include_directories(korrin_resources PUBLIC ${CMAKE_SOURCE_DIR})

add_library(korrin_core STATIC ${korrin_core_sources})
target_include_directories(korrin_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(korrin_core PUBLIC korrin_platform korrin_resources korrin_openssl_ssl korrin_mxml)

# The build date, as in the Linux build: recompiled when the day changes.
add_custom_target(korrin_date_stamp
  COMMAND ${CMAKE_COMMAND} -DSTAMP=${CMAKE_BINARY_DIR}/build_date.stamp -P ${CMAKE_SOURCE_DIR}/cmake/date_stamp.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/build_date.stamp)
add_library(korrin_build_date STATIC app/build_date.cpp)
target_include_directories(korrin_build_date PUBLIC ${CMAKE_SOURCE_DIR})
set_source_files_properties(app/build_date.cpp PROPERTIES OBJECT_DEPENDS ${CMAKE_BINARY_DIR}/build_date.stamp)
add_dependencies(korrin_build_date korrin_date_stamp)
target_link_libraries(korrin_core PUBLIC korrin_build_date)

# The icon IDI_MAIN as a real .ico file, written from the icon's own data by a small program
# built with the build machine's compiler.
find_program(KORRIN_HOST_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(ico_tool ${CMAKE_BINARY_DIR}/make_ico_host)
add_custom_command(
  OUTPUT ${ico_tool}
  COMMAND ${KORRIN_HOST_CXX} -std=c++20 -O1 -I${CMAKE_SOURCE_DIR}
          ${CMAKE_SOURCE_DIR}/tools/make_ico.cpp ${CMAKE_SOURCE_DIR}/resources/icon.cpp -o ${ico_tool}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_ico.cpp ${CMAKE_SOURCE_DIR}/resources/icon.cpp
          ${CMAKE_SOURCE_DIR}/resources/resource.h
  COMMENT "Building the icon writer for the build machine")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/korrin-test.ico
  COMMAND ${ico_tool} ${CMAKE_BINARY_DIR}/korrin-test.ico
  DEPENDS ${ico_tool}
  COMMENT "Writing korrin-test.ico")

# The dialog IDD_MAIN as a resource script, written from the same template data by a small
# program built with the build machine's compiler.
set(rc_dialog_tool ${CMAKE_BINARY_DIR}/make_rc_dialog_host)
add_custom_command(
  OUTPUT ${rc_dialog_tool}
  COMMAND ${KORRIN_HOST_CXX} -std=c++20 -O1 -I${CMAKE_SOURCE_DIR}
          ${CMAKE_SOURCE_DIR}/tools/make_rc_dialog.cpp ${CMAKE_SOURCE_DIR}/resources/main_dialog.cpp
          ${CMAKE_SOURCE_DIR}/resources/icon.cpp -o ${rc_dialog_tool}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_rc_dialog.cpp ${CMAKE_SOURCE_DIR}/resources/main_dialog.cpp
          ${CMAKE_SOURCE_DIR}/resources/icon.cpp ${CMAKE_SOURCE_DIR}/resources/resource.h
          ${CMAKE_SOURCE_DIR}/platform/dialog_template.h
  COMMENT "Building the dialog script writer for the build machine")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/korrin-dialog.rc
  COMMAND ${rc_dialog_tool} ${CMAKE_BINARY_DIR}/korrin-dialog.rc
  DEPENDS ${rc_dialog_tool}
  COMMENT "Writing korrin-dialog.rc")

# The resource script: the dialog, icon, version and manifest.
enable_language(RC)
set(rc_file ${CMAKE_SOURCE_DIR}/resources/win32/korrin-test.rc)
set_source_files_properties(${rc_file} PROPERTIES
  OBJECT_DEPENDS "${CMAKE_BINARY_DIR}/korrin-test.ico;${CMAKE_BINARY_DIR}/korrin-dialog.rc;${CMAKE_SOURCE_DIR}/resources/win32/korrin-test.manifest")
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -I${CMAKE_BINARY_DIR} -I${CMAKE_SOURCE_DIR}/resources/win32")

# The window front end's backend on Windows: the dialog on the Win32 dialog manager and the
# settings in the registry. An object library, so that its functions, which the core calls, are
# always linked.
add_library(korrin_window_win32 OBJECT
  platform/win32/settings.cpp
  platform/win32/window.cpp
  platform/win32/window_dialogs.cpp
  platform/win32/window_queue.cpp
)
target_link_libraries(korrin_window_win32 PUBLIC korrin_core comctl32 comdlg32 user32 gdi32 advapi32 ole32)

add_executable(korrin-test WIN32 app/main.cpp ${rc_file})
target_link_libraries(korrin-test PRIVATE korrin_window_win32)
target_link_options(korrin-test PRIVATE ${korrin_static_link} ${korrin_strip})
set_target_properties(korrin-test PROPERTIES OUTPUT_NAME korrin-test SUFFIX .exe)

# The command-line front end: korrin-exchange.exe, a console program, with the window layer
# without a display. CLI11 and nlohmann/json are header-only: only their two folders of the build
# machine join the include path, through links in the build tree.
set(KORRIN_HOST_INCLUDE /usr/include CACHE PATH "Where the build machine keeps CLI/ and nlohmann/")
set(header_only ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${header_only})
foreach(dir CLI nlohmann)
  if(NOT EXISTS ${KORRIN_HOST_INCLUDE}/${dir})
    message(FATAL_ERROR "missing ${KORRIN_HOST_INCLUDE}/${dir}: run scripts/setup.sh")
  endif()
  file(CREATE_LINK ${KORRIN_HOST_INCLUDE}/${dir} ${header_only}/${dir} SYMBOLIC)
endforeach()
add_library(korrin_window_headless OBJECT ${korrin_window_headless_sources})
target_link_libraries(korrin_window_headless PUBLIC korrin_core)
include(${CMAKE_SOURCE_DIR}/cmake/embed_chartjs.cmake)  # the HTML report's charting library
add_executable(korrin-exchange ${korrin_exchange_sources} ${CMAKE_SOURCE_DIR}/resources/win32/korrin-exchange.rc)
target_sources(korrin-exchange PRIVATE ${KORRIN_CHARTJS_SOURCE})
target_include_directories(korrin-exchange SYSTEM PRIVATE ${header_only})
target_link_libraries(korrin-exchange PRIVATE korrin_window_headless korrin_version korrin_libxml2 korrin_yaml_cpp
                      korrin_libcsv korrin_sqlite3 korrin_libpq)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/resources/win32/korrin-exchange.rc APPEND PROPERTY
             OBJECT_DEPENDS ${korrin_version_dir}/korrin_version.h)
target_link_options(korrin-exchange PRIVATE ${korrin_static_link} ${korrin_strip})
set_target_properties(korrin-exchange PROPERTIES OUTPUT_NAME korrin-exchange SUFFIX .exe)

# The driver of the Wine end-to-end suite: plays the user through window messages.
add_executable(korrin-driver tests/e2e-windows/driver.cpp)
target_link_options(korrin-driver PRIVATE ${korrin_static_link})
target_link_libraries(korrin-driver PRIVATE user32 gdi32 comctl32)

# Checks of the Win32 backends that the journeys reach only in part, run under Wine by the suite.
add_executable(korrin-platform-check tests/e2e-windows/platform_check.cpp platform/win32/settings.cpp)
target_link_libraries(korrin-platform-check PRIVATE korrin_platform)
target_link_options(korrin-platform-check PRIVATE ${korrin_static_link})

# The TLS set-up's credential files under long paths, run under Wine by the suite.
add_executable(korrin-tls-check tests/e2e-windows/tls_files_check.cpp)
target_link_libraries(korrin-tls-check PRIVATE korrin_window_win32)
target_link_options(korrin-tls-check PRIVATE ${korrin_static_link})

# The static libxml2 and yaml-cpp that korrin-exchange.exe links, run under Wine by the suite.
add_executable(korrin-xml-libs-check tests/e2e-windows/xml_libs_check.cpp)
target_link_libraries(korrin-xml-libs-check PRIVATE korrin_platform korrin_libxml2 korrin_yaml_cpp)
target_link_options(korrin-xml-libs-check PRIVATE ${korrin_static_link})

# korrin-device.exe, the loopback device, so that the console can be tried on one Windows
# machine: a console program, static like the console, with its version resource.
add_executable(korrin-device tools/korrin_device.cpp tools/replay.cpp platform/win32/arguments.cpp
               platform/win32/text.cpp ${CMAKE_SOURCE_DIR}/resources/win32/korrin-device.rc)
target_include_directories(korrin-device PRIVATE ${CMAKE_SOURCE_DIR})
target_include_directories(korrin-device SYSTEM PRIVATE ${header_only})
target_link_libraries(korrin-device PRIVATE korrin_openssl_ssl korrin_version ws2_32 shell32)
target_link_options(korrin-device PRIVATE ${korrin_static_link} ${korrin_strip})
set_property(SOURCE ${CMAKE_SOURCE_DIR}/resources/win32/korrin-device.rc APPEND PROPERTY
             OBJECT_DEPENDS ${korrin_version_dir}/korrin_version.h)
