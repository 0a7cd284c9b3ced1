# The 32-bit Windows build (cmake/toolchain-i686-w64-mingw32.cmake), included
# by CMakeLists.txt after project(). It builds the host cryptography, the
# Windows platform layers (platform/windows/) with the platform-neutral files
# they share, the device, command and API layers in both variants, the
# virtual token's library, Quibex_R5.dll, and their tests, which CTest runs
# under Wine (scripts/wine-run.sh, started with scripts/wine-prefix.sh).

# The Windows platform file has reset these since the toolchain file ran:
# static archives only, so that every program runs without DLLs beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_FIND_LIBRARY_PREFIXES lib)

add_compile_options(-Wall -Wextra)
# Windows 7 API level, without the min/max macros; mingw-w64's localtime_r
# and gmtime_r (over the runtime's *_s functions), which the shared files
# use.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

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
# The back-end registry, the in-process back end and the diagnostics are
# the Linux build's own files.
file(GLOB r5win_platform_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/*.cpp)
add_library(r5win_platform STATIC
  ${r5win_platform_sources}
  platform/backend_registry.cpp
  platform/inproc_backend.cpp
  platform/hid_descriptor.cpp
  platform/log.cpp
  platform/path_text.cpp
  platform/protected_mode.cpp
  plugin/code_page.cpp
  plugin/adapter_fingerprint.cpp
  plugin/module_path.cpp)
target_include_directories(r5win_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(r5win_platform PUBLIC
  r5win_mbedcrypto OpenSSL::Crypto setupapi hid iphlpapi ws2_32 crypt32 bcrypt Threads::Threads)

# The device, command and API layers, from the same sources as on Linux, in
# the shared library's variant and the plugin host's (R5_HOST_BUILD).
file(GLOB r5win_mw_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/device/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/command/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/*.cpp)
add_library(r5win_mw_obj OBJECT ${r5win_mw_sources})
target_include_directories(r5win_mw_obj PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(r5win_mw_obj PUBLIC r5win_crypto r5win_platform)
add_library(r5win_mw_core STATIC $<TARGET_OBJECTS:r5win_mw_obj>)
target_link_libraries(r5win_mw_core PUBLIC r5win_crypto r5win_platform)
target_include_directories(r5win_mw_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
add_library(r5win_mw_host STATIC ${r5win_mw_sources})
target_compile_definitions(r5win_mw_host PUBLIC R5_HOST_BUILD=1)
target_include_directories(r5win_mw_host PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(r5win_mw_host PUBLIC r5win_crypto r5win_platform)

# The virtual token's library (its logic, state and links) and the
# in-process token over it, as on Linux; its state file is replaced with
# Windows' calls.
add_library(r5win_vtoken_core STATIC
  vtoken/interfaces.cpp vtoken/link_faults.cpp vtoken/hid_link.cpp vtoken/disk_link.cpp
  vtoken/apdu.cpp vtoken/token.cpp vtoken/token_state.cpp vtoken/state_file.cpp
  vtoken/file_replace_win.cpp vtoken/pin_proof.cpp vtoken/crypto.cpp vtoken/bytes.cpp
  vtoken/commands_device.cpp vtoken/commands_pin.cpp vtoken/commands_file.cpp vtoken/commands_key.cpp
  vtoken/commands_cipher.cpp vtoken/commands_digest.cpp)
target_include_directories(r5win_vtoken_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(r5win_vtoken_core PUBLIC r5win_platform OpenSSL::Crypto ws2_32 crypt32 Threads::Threads)
add_library(r5win_vtoken_in_process STATIC vtoken/in_process.cpp)
target_link_libraries(r5win_vtoken_in_process PUBLIC r5win_vtoken_core r5win_platform)

# Quibex_R5.dll: the 31 functions of api/Quibex_R5.def, __stdcall, under
# their plain names, and nothing else; the in-process token's test switch
# (vtoken/in_process_switch.cpp) is built in and off unless
# R5_TEST_INPROC_TOKEN=1.
add_library(Quibex_R5 SHARED $<TARGET_OBJECTS:r5win_mw_obj> vtoken/in_process_switch.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/Quibex_R5.def)
target_link_libraries(Quibex_R5 PRIVATE r5win_crypto r5win_platform r5win_vtoken_in_process)
target_link_options(Quibex_R5 PRIVATE -Wl,--kill-at -Wl,--no-undefined)
set_target_properties(Quibex_R5 PROPERTIES PREFIX "" IMPORT_PREFIX "" OUTPUT_NAME Quibex_R5
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/api/Quibex_R5.def)
# The linker's import library would name the imports as the DLL does,
# without the "@N" that a __stdcall caller's references carry: make it again
# from the module-definition file, whose decorated names map onto the plain
# exports.
find_program(R5_DLLTOOL ${R5_WIN32_HOST}-dlltool REQUIRED)
add_custom_command(TARGET Quibex_R5 POST_BUILD
  COMMAND ${R5_DLLTOOL} --kill-at --def ${CMAKE_CURRENT_SOURCE_DIR}/api/Quibex_R5.def
          --dllname Quibex_R5.dll --output-lib $<TARGET_LINKER_FILE:Quibex_R5>
  VERBATIM)

# R5Plugind32.exe: the plugin host's sources as on Linux, less the files
# whose Windows counterparts live in platform/windows (code pages, adapter
# list, module path, static-file calls, descriptor limit, zone store,
# instance lock), with its own entry (plugin/windows/main.cpp), a hidden
# window, and a version resource. GUI subsystem: no console window.
enable_language(RC)
find_library(JSONCPP_LIB jsoncpp REQUIRED)
find_path(JSONCPP_INCLUDE_DIR json/json.h REQUIRED)
file(GLOB r5win_plugin_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/plugin/*.cpp)
foreach(linux_only main adapter_list_linux code_page_iconv module_path_linux static_fs_posix
        descriptor_limit_linux zone_store_linux instance_lock code_page adapter_fingerprint module_path)
  list(REMOVE_ITEM r5win_plugin_sources ${CMAKE_CURRENT_SOURCE_DIR}/plugin/${linux_only}.cpp)
endforeach()
add_library(r5win_plugin_core STATIC ${r5win_plugin_sources})
target_include_directories(r5win_plugin_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_include_directories(r5win_plugin_core SYSTEM PUBLIC ${JSONCPP_INCLUDE_DIR})
target_compile_definitions(r5win_plugin_core PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_NO_DEPRECATED)
target_link_libraries(r5win_plugin_core PUBLIC
  r5win_mw_host r5win_boost ${JSONCPP_LIB} OpenSSL::SSL OpenSSL::Crypto r5win_mbedcrypto
  crypt32 ws2_32 Threads::Threads)

configure_file(cmake/r5_version.h.in ${CMAKE_BINARY_DIR}/generated/r5_version.h @ONLY)
configure_file(plugin/windows/R5Plugind32.rc.in ${CMAKE_BINARY_DIR}/generated/R5Plugind32.rc @ONLY)
add_executable(R5Plugind32 WIN32 plugin/windows/main.cpp vtoken/in_process_switch.cpp
  ${CMAKE_BINARY_DIR}/generated/R5Plugind32.rc)
target_include_directories(R5Plugind32 PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(R5Plugind32 PRIVATE r5win_plugin_core r5win_vtoken_in_process)

if(R5_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_subdirectory(tests/windows)
endif()
