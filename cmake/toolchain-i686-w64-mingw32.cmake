# Cross build for 32-bit Windows with Debian's mingw-w64 (the posix-threads
# variant of GCC, whose C++ runtime has std::thread and std::mutex).
#
#   cmake -S . -B build-win32 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
#
# Libraries the build links come from the prefix that
# scripts/win32-deps.sh fills (R5_WIN32_PREFIX, by default
# build-win32-deps/prefix) and from mingw-w64's own tree; the host's
# /usr/include and /usr/lib are never searched. Programs are linked
# statically, so that they run with no DLL beside them. Tests run through
# scripts/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(R5_WIN32_HOST i686-w64-mingw32)
set(CMAKE_C_COMPILER ${R5_WIN32_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${R5_WIN32_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${R5_WIN32_HOST}-windres)
set(CMAKE_AR ${R5_WIN32_HOST}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${R5_WIN32_HOST}-ranlib CACHE FILEPATH "archive indexer")

get_filename_component(r5_tree ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(NOT R5_WIN32_PREFIX)
  if(DEFINED ENV{R5_WIN32_PREFIX})
    set(R5_WIN32_PREFIX $ENV{R5_WIN32_PREFIX})
  else()
    set(R5_WIN32_PREFIX ${r5_tree}/build-win32-deps/prefix)
  endif()
endif()
set(R5_WIN32_PREFIX ${R5_WIN32_PREFIX} CACHE PATH "where scripts/win32-deps.sh installed the libraries")
# try_compile() projects get the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES R5_WIN32_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${R5_WIN32_PREFIX} /usr/${R5_WIN32_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C and C++ runtimes and winpthreads: nothing to ship beside a program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Only static archives: the Windows platform file sets the suffixes to
# ".dll.a;.a;.lib" after this file runs, so CMakeLists.txt sets them back
# after project() (cmake/win32.cmake); this covers the find calls made
# before that.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_CROSSCOMPILING_EMULATOR ${r5_tree}/scripts/wine-run.sh)
