# The 32-bit Windows build (cmake/toolchain-i686-w64-mingw32.cmake), included
# by CMakeLists.txt after project(). It builds what compiles for Windows
# today: the host cryptography, the Windows platform layers
# (platform/windows/) with the platform-neutral files they share, and their
# tests, which CTest runs under Wine (scripts/wine-run.sh, started with
# scripts/wine-prefix.sh).

# The Windows platform file has reset these since the toolchain file ran:
# static archives only, so that every program runs without DLLs beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_FIND_LIBRARY_PREFIXES lib)

add_compile_options(-Wall -Wextra)
# Windows 7 API level, without the min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN)

find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
find_path(MBEDTLS_INCLUDE_DIR mbedtls/sha1.h REQUIRED)
add_library(r5win_mbedcrypto INTERFACE)
target_include_directories(r5win_mbedcrypto SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(r5win_mbedcrypto INTERFACE ${MBEDCRYPTO_LIB})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${R5_WIN32_PREFIX})
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

# Boost's header-only libraries (Asio, Beast): the prefix exposes the host's
# /usr/include/boost alone (scripts/win32-deps.sh).
find_path(R5_BOOST_INCLUDE_DIR boost/version.hpp REQUIRED)
add_library(r5win_boost INTERFACE)
target_include_directories(r5win_boost SYSTEM INTERFACE ${R5_BOOST_INCLUDE_DIR})
target_compile_definitions(r5win_boost INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(r5win_boost INTERFACE ws2_32 mswsock Threads::Threads)

# Host cryptography, as on Linux.
file(GLOB r5win_crypto_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/crypto/*.cpp)
add_library(r5win_crypto STATIC ${r5win_crypto_sources})
target_include_directories(r5win_crypto PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(r5win_crypto PUBLIC r5win_mbedcrypto)

# Windows platform layers: device access, named mutexes, the pipe to the
# I/O service, and the plugin host's code pages, adapter list and module
# path, each with the platform-neutral part it shares with Linux.
file(GLOB r5win_platform_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/*.cpp)
add_library(r5win_platform STATIC
  ${r5win_platform_sources}
  platform/path_text.cpp
  plugin/code_page.cpp
  plugin/adapter_fingerprint.cpp
  plugin/module_path.cpp)
target_include_directories(r5win_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(r5win_platform PUBLIC
  r5win_mbedcrypto OpenSSL::Crypto setupapi hid iphlpapi ws2_32 crypt32 Threads::Threads)

if(R5_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_subdirectory(tests/windows)
endif()
