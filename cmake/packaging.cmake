# packaging.cmake -- the release files: on Linux the Debian package (cpack -G DEB, in the build
# folder: korrin-test_<version>_amd64.deb), in the Windows build the zip
# (korrin-test-<version>-win64.zip). Included at the end of CMakeLists.txt, once every program's
# target is defined, so that korrin-exchange is packed when it is built. scripts/release.sh makes
# both from a clean checkout.

set(KORRIN_MAINTAINER "Korrin developers <dev@korrin.invalid>")
set(KORRIN_HOMEPAGE "https://quarnexa.invalid/korrin-test")
set(KORRIN_VERSION ${PROJECT_VERSION})
set(korrin_pkg ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${korrin_pkg})

set(korrin_programs korrin-test korrin-device)
if(TARGET korrin-exchange)
  list(APPEND korrin_programs korrin-exchange)
endif()

# The time the release is dated by (changelog, manual pages): the commit's, so that two builds
# of one commit say the same; the configure time outside a git checkout.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(korrin_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE korrin_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT korrin_epoch MATCHES "^[0-9]+$")
    string(TIMESTAMP korrin_epoch "%s" UTC)
  endif()
endif()

set(CPACK_PACKAGE_NAME korrin-test)
set(CPACK_PACKAGE_VENDOR Quarnexa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KORRIN_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${KORRIN_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test console for devices that exchange XML over TCP")
set(CPACK_PACKAGE_DESCRIPTION
"Korrin Form Test is a desktop console for an engineer who tests a networked
device that exchanges XML documents over TCP, each followed by one zero byte.
It reaches one device as client or server, optionally over TLS, sends prepared
XML request files stamped with the current time, shows and saves the device's
answers, and lists the devices that announce themselves by UDP broadcast.

korrin-device plays the device on the same machine, for trying the console
without one.")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/release)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/dist/;/\\\\.git/")

if(WIN32)
  # --- The Windows zip ------------------------------------------------------------------------
  # korrin-test.exe's version resource reads the generated header.
  target_link_libraries(korrin-test PRIVATE korrin_version)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/resources/win32/korrin-test.rc APPEND PROPERTY
               OBJECT_DEPENDS ${korrin_version_dir}/korrin_version.h)

  # Text files for Windows: line ends \r\n.
  function(korrin_windows_text out text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${out} "${text}")
  endfunction()

  file(READ ${CMAKE_SOURCE_DIR}/LICENSE korrin_license)
  korrin_windows_text(${korrin_pkg}/LICENSE.txt "${korrin_license}")

  # The third-party notices: what is compiled into the programs, each with its licence text.
  if(TARGET korrin-exchange)
    set(KORRIN_EXCHANGE_EXE ", korrin-exchange.exe")
    set(KORRIN_EXCHANGE_LIST
"  CLI11 (korrin-exchange.exe) ............. BSD-3-Clause
  JSON for Modern C++ (korrin-exchange.exe, korrin-device.exe) MIT (Expat)
  libxml2 2.9.14 (korrin-exchange.exe) .... MIT; hash.c and list.c ISC-style
  yaml-cpp 0.7.0 (korrin-exchange.exe) .... MIT (Expat)
  SQLite 3.40.1 (korrin-exchange.exe) ..... public domain
  libpq of PostgreSQL 15 (korrin-exchange.exe) PostgreSQL License; parts BSD-3-Clause and ISC
  libcsv 3.0.3 (korrin-exchange.exe) ...... LGPL 2.1 or later; how to relink it is below")
    file(READ ${CMAKE_SOURCE_DIR}/packaging/windows/exchange-notices.txt KORRIN_EXCHANGE_NOTICES)
  else()
    set(KORRIN_EXCHANGE_EXE "")
    set(KORRIN_EXCHANGE_LIST "")
    set(KORRIN_EXCHANGE_NOTICES "")
  endif()
  file(READ ${CMAKE_SOURCE_DIR}/packaging/windows/THIRD-PARTY-NOTICES.txt.in korrin_notices)
  string(CONFIGURE "${korrin_notices}" korrin_notices @ONLY)
  korrin_windows_text(${korrin_pkg}/THIRD-PARTY-NOTICES.txt "${korrin_notices}\n${korrin_license}")

  # README.txt: the Windows part of the README, marked there by two comments.
  add_custom_command(
    OUTPUT ${korrin_pkg}/README.txt
    COMMAND ${CMAKE_COMMAND} -DREADME=${CMAKE_SOURCE_DIR}/README.md -DOUT=${korrin_pkg}/README.txt
            -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/packaging/windows/readme_txt.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/windows/readme_txt.cmake
    COMMENT "Writing README.txt for the zip")
  add_custom_target(korrin_readme_txt ALL DEPENDS ${korrin_pkg}/README.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/packaging/windows/THIRD-PARTY-NOTICES.txt.in
               ${CMAKE_SOURCE_DIR}/packaging/windows/exchange-notices.txt)

  install(TARGETS ${korrin_programs} RUNTIME DESTINATION .)
  install(FILES ${korrin_pkg}/README.txt ${korrin_pkg}/LICENSE.txt ${korrin_pkg}/THIRD-PARTY-NOTICES.txt
          DESTINATION .)
  foreach(shot windows linux)
    if(EXISTS ${CMAKE_SOURCE_DIR}/docs/screenshot-${shot}.png)
      install(FILES ${CMAKE_SOURCE_DIR}/docs/screenshot-${shot}.png DESTINATION screenshots)
    endif()
  endforeach()

  # What scripts/release.sh builds before it packs: the programs and the files beside them.
  add_custom_target(korrin_release DEPENDS ${korrin_programs} korrin_readme_txt)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME korrin-test-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

# --- The Debian package -----------------------------------------------------------------------
find_program(KORRIN_HELP2MAN help2man REQUIRED)
find_program(KORRIN_GZIP gzip REQUIRED)

# The manual pages: the console's written by hand, the command-line programs' made by help2man
# from their --help and --version, so that they never disagree with the programs.
set(korrin_man_pages)
if(TARGET korrin-exchange)
  set(KORRIN_EXCHANGE_SEE_ALSO ",\n.BR korrin-exchange (1)")
else()
  set(KORRIN_EXCHANGE_SEE_ALSO "")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/man/korrin-test.1.in ${korrin_pkg}/korrin-test.1 @ONLY)
set(korrin_man_korrin-device "loopback stand-in for the device of the Korrin Form Test console")
set(korrin_man_korrin-exchange "exchanges XML documents with a device without a window")
foreach(program ${korrin_programs})
  set(page ${korrin_pkg}/${program}.1)
  if(NOT program STREQUAL "korrin-test")
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${korrin_epoch}
              ${KORRIN_HELP2MAN} --no-info --section=1 "--name=${korrin_man_${program}}"
              --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "Writing the manual page of ${program}")
  endif()
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${KORRIN_GZIP} -9nf -k ${page}
    DEPENDS ${page}
    COMMENT "Compressing ${program}.1")
  list(APPEND korrin_man_pages ${page}.gz)
endforeach()

# The changelog Debian expects beside the copyright file.
execute_process(COMMAND date -u -R -d @${korrin_epoch} OUTPUT_VARIABLE korrin_date
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(WRITE ${korrin_pkg}/changelog
"korrin-test (${PROJECT_VERSION}) stable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${KORRIN_MAINTAINER}  ${korrin_date}
")
add_custom_command(
  OUTPUT ${korrin_pkg}/changelog.gz
  COMMAND ${KORRIN_GZIP} -9nf -k ${korrin_pkg}/changelog
  DEPENDS ${korrin_pkg}/changelog
  COMMENT "Compressing the changelog")

# The copyright file in Debian's machine-readable format.
if(TARGET korrin-exchange)
  file(READ ${CMAKE_SOURCE_DIR}/packaging/debian/copyright-exchange.in KORRIN_EXCHANGE_COPYRIGHT)
else()
  set(KORRIN_EXCHANGE_COPYRIGHT "")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in ${korrin_pkg}/copyright @ONLY)

add_custom_target(korrin_package_docs ALL DEPENDS ${korrin_man_pages} ${korrin_pkg}/changelog.gz)
# What scripts/release.sh builds before it packs: the programs, the icons and the documents.
add_custom_target(korrin_release DEPENDS ${korrin_programs} korrin_icons korrin_package_docs)

if(TARGET korrin-exchange)
  install(TARGETS korrin-exchange RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${korrin_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${korrin_pkg}/copyright
              ${korrin_pkg}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korrin-test)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORRIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KORRIN_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
