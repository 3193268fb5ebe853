# Cross-compiles for 64-bit Windows with Debian 12's mingw-w64, the "posix" thread flavour:
# only that one has std::thread.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Libraries are looked up in the MinGW sysroot (Debian's libz-mingw-w64 lives there) and in the
# prefixes scripts/windows-deps fills under TARNWICK_WINDOWS_CACHE, never in the Linux /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

# The cache of built libraries: the same default and variable as scripts/windows-deps.
if(NOT DEFINED TARNWICK_WINDOWS_CACHE)
  if(DEFINED ENV{TARNWICK_WINDOWS_CACHE})
    set(TARNWICK_WINDOWS_CACHE "$ENV{TARNWICK_WINDOWS_CACHE}")
  else()
    set(TARNWICK_WINDOWS_CACHE /var/cache/tarnwick/windows)
  endif()
endif()
# try_compile projects get the toolchain file again, without our cache variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_WINDOWS_CACHE)

# scripts/windows-deps writes prefixes.cmake last, naming the pinned version of each library;
# older versions left in the cache are not seen. Without it (a library being built by the
# script itself) only the sysroot and what the caller passes in CMAKE_FIND_ROOT_PATH count.
set(TARNWICK_WINDOWS_PREFIXES "")
include("${TARNWICK_WINDOWS_CACHE}/prefixes.cmake" OPTIONAL)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_triple} ${TARNWICK_WINDOWS_PREFIXES})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)  # build tools run here
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the Windows .pc files only, with their prefixes as written.
set(ENV{PKG_CONFIG_LIBDIR} "")
foreach(_prefix IN LISTS TARNWICK_WINDOWS_PREFIXES)
  set(ENV{PKG_CONFIG_LIBDIR} "$ENV{PKG_CONFIG_LIBDIR}:${_prefix}/lib/pkgconfig")
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} "$ENV{PKG_CONFIG_LIBDIR}:/usr/${_triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
