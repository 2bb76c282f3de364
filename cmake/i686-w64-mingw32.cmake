# Cross-compiling camavg for 32-bit Windows with Debian's MinGW-w64 (posix threads), linked
# statically so that the program needs only KERNEL32 and msvcrt. Tests run under wine.
# CAMAVG_WIN32_PREFIX: where the cross-built libraries (libpng, libtiff, the Aravis chain) and
# GoogleTest are installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# The prefix may be a link (scripts/test-win32 keeps the libraries in a cache outside the clone):
# its real folder is what the libraries' pkg-config files name, and so the root to search.
if(CAMAVG_WIN32_PREFIX)
    get_filename_component(CAMAVG_WIN32_PREFIX "${CAMAVG_WIN32_PREFIX}" REALPATH)
    set(CMAKE_PREFIX_PATH "${CAMAVG_WIN32_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${CAMAVG_WIN32_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Doubles are computed in double precision, one rounding per operation, as on every other
# platform: SSE2 arithmetic instead of the x87's 80-bit intermediates.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(ZLIB_USE_STATIC_LIBS ON)

# The host's pkg-config must not offer Linux libraries (Aravis, libdc1394) to this build: only
# the prefix's and MinGW's own (zlib).
set(ENV{PKG_CONFIG_LIBDIR} "${CAMAVG_WIN32_PREFIX}/lib/pkgconfig:/usr/i686-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
