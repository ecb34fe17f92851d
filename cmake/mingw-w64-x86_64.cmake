# mingw-w64-x86_64.cmake -- the toolchain of the cross build for 64-bit Windows with Debian's
# MinGW-w64 (the posix thread model, so that std::thread and std::mutex work):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORRIN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORRIN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORRIN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KORRIN_MINGW_PREFIX}-windres)
set(CMAKE_AR ${KORRIN_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KORRIN_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the cross toolchain's root and the dependency cache only,
# never from the build machine's own folders.
set(CMAKE_FIND_ROOT_PATH /usr/${KORRIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
