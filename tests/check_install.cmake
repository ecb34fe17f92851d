# check_install.cmake -- installs the build into a fresh prefix and checks that the console
# lands where a desktop finds it: the programs (the window, the command line and the device),
# the menu entry and the icons, the manual pages and the documents.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(file bin/korrin-test bin/korrin-exchange bin/korrin-device share/applications/korrin-test.desktop
             share/icons/hicolor/16x16/apps/korrin-test.png
             share/icons/hicolor/32x32/apps/korrin-test.png
             share/man/man1/korrin-test.1.gz share/man/man1/korrin-device.1.gz
             share/man/man1/korrin-exchange.1.gz
             share/doc/korrin-test/README.md share/doc/korrin-test/LICENSE
             share/doc/korrin-test/copyright)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ "${PREFIX}/share/applications/korrin-test.desktop" entry)
if(NOT entry MATCHES "Exec=korrin-test" OR NOT entry MATCHES "Icon=korrin-test")
  message(FATAL_ERROR "the menu entry does not start the console with its icon")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "install layout: 1 passed, 0 failed")
