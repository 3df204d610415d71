# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the
# posix thread model, which std::thread and std::mutex need).
#
# Libraries that Debian does not ship for MinGW live in one prefix, SORTWELL_WIN64_PREFIX
# (default ~/.cache/sortwell-win64, made by scripts/windows/build.sh or check.sh). Tests run
# through Wine; CTest and gtest_discover_tests prefix every .exe with the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SORTWELL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SORTWELL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SORTWELL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SORTWELL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${SORTWELL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${SORTWELL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The prefix reaches try_compile projects through the environment as well as the cache.
if(NOT SORTWELL_WIN64_PREFIX)
  if(DEFINED ENV{SORTWELL_WIN64_PREFIX})
    set(SORTWELL_WIN64_PREFIX "$ENV{SORTWELL_WIN64_PREFIX}")
  else()
    set(SORTWELL_WIN64_PREFIX "$ENV{HOME}/.cache/sortwell-win64")
  endif()
endif()
set(SORTWELL_WIN64_PREFIX "${SORTWELL_WIN64_PREFIX}" CACHE PATH "Prefix of the Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SORTWELL_WIN64_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${SORTWELL_WIN64_PREFIX}" /usr/${SORTWELL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the prefix's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${SORTWELL_WIN64_PREFIX}/lib/pkgconfig:${SORTWELL_WIN64_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
