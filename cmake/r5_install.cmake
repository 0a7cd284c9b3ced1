# What `cmake --install` puts where (GNU directory names under the prefix):
#
#   bin/                      R5Plugind32 r5iosvr r5vtoken r5tool
#   lib*/libQuibex_R5.so.1    the library (and its .so link for the linker)
#   include/quibex_api.h      the public header
#   lib*/pkgconfig/quibex-r5.pc, lib*/cmake/Quibex_R5/   for callers' builds
#   share/quibex-r5/www/      the web service's document root
#   lib/udev/rules.d/70-quibex-r5.rules    device access for the seat's user
#   lib/systemd/user/r5plugind.service, r5iosvr.service
#   libexec/quibex-r5/        local-cert.sh (the web service's unit runs it to
#                             make its certificate) and trust-local-ca.sh
#   share/man/man{1,3,8}/     r5tool(1) r5vtoken(1) libQuibex_R5(3) and a page
#                             per export, R5Plugind32(8) r5iosvr(8)
#   share/doc/quibex-r5/      the protocol and the example programs
#
# Files that name installed paths (the units, the pkg-config file) are
# written at install time, so that they follow the prefix actually used.
include(CMakePackageConfigHelpers)

set(R5_DATA_SUBDIR quibex-r5)
set(R5_WWWDIR ${CMAKE_INSTALL_DATADIR}/${R5_DATA_SUBDIR}/www)
set(R5_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
  "udev rules directory, relative to the prefix or absolute")
set(R5_SYSTEMD_USER_UNIT_DIR lib/systemd/user CACHE STRING
  "systemd user unit directory, relative to the prefix or absolute")
set(R5_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quibex_R5)
set(R5_LIBEXECDIR ${CMAKE_INSTALL_LIBEXECDIR}/${R5_DATA_SUBDIR})

# r5tool finds the library beside it when the library directory is not one
# the loader searches anyway.
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" r5_libdir_is_system)
if(r5_libdir_is_system EQUAL -1)
  file(RELATIVE_PATH r5_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(r5tool PROPERTIES INSTALL_RPATH "$ORIGIN/${r5_bin_to_lib}")
endif()

install(TARGETS Quibex_R5 EXPORT Quibex_R5Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS R5Plugind32 r5iosvr r5vtoken r5tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT Quibex_R5Targets NAMESPACE Quibex_R5:: DESTINATION ${R5_CMAKE_PACKAGE_DIR})
configure_package_config_file(cmake/Quibex_R5Config.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/Quibex_R5Config.cmake
  INSTALL_DESTINATION ${R5_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/Quibex_R5ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/Quibex_R5Config.cmake
              ${CMAKE_BINARY_DIR}/packaging/Quibex_R5ConfigVersion.cmake
  DESTINATION ${R5_CMAKE_PACKAGE_DIR})

# r5_install_configured(TEMPLATE DESTINATION NAME): the template written at
# install time with the installed directories filled in.
function(r5_install_configured template destination name)
  install(CODE "
    set(R5_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/${template}\")
    set(R5_DESTINATION \"${destination}\")
    set(R5_NAME \"${name}\")
    set(R5_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(R5_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(R5_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(R5_WWWDIR \"${R5_WWWDIR}\")
    set(R5_LIBEXECDIR \"${R5_LIBEXECDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/r5_install_file.cmake\")")
endfunction()

r5_install_configured(cmake/quibex-r5.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig quibex-r5.pc)
r5_install_configured(dist/systemd/r5plugind.service.in ${R5_SYSTEMD_USER_UNIT_DIR} r5plugind.service)
r5_install_configured(dist/systemd/r5iosvr.service.in ${R5_SYSTEMD_USER_UNIT_DIR} r5iosvr.service)
install(FILES dist/udev/70-quibex-r5.rules DESTINATION ${R5_UDEV_RULES_DIR})

# The web service's certificate is made per user, outside the document root,
# by the script the run command uses; the unit runs it before each start.
install(PROGRAMS scripts/local-cert.sh scripts/trust-local-ca.sh DESTINATION ${R5_LIBEXECDIR})

# The document root exists even when the tree has no pages yet, so that the
# web service's unit never starts in another directory.
install(DIRECTORY DESTINATION ${R5_WWWDIR})
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/www)
  install(DIRECTORY www/ DESTINATION ${R5_WWWDIR})
endif()

# Manual pages, compressed as Debian ships them; every export also has a
# page of its own name that shows libQuibex_R5(3).
file(STRINGS api/quibex_api.map r5_map_lines REGEX "^ +Quibex[A-Za-z0-9]+;")
set(r5_exports "")
foreach(line IN LISTS r5_map_lines)
  string(REGEX REPLACE "^ +(Quibex[A-Za-z0-9]+);.*" "\\1" name "${line}")
  list(APPEND r5_exports ${name})
endforeach()
set(R5_EXPORT_NAMES ${r5_exports} CACHE INTERNAL "the library's exports, from its export list")

set(r5_man_pages man/r5tool.1 man/r5vtoken.1 man/libQuibex_R5.3 man/R5Plugind32.8 man/r5iosvr.8)
set(r5_man_out ${CMAKE_BINARY_DIR}/man)
set(r5_man_gz "")
foreach(page IN LISTS r5_man_pages)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  add_custom_command(OUTPUT ${r5_man_out}/man${section}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${r5_man_out}/man${section}
    COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/${page} > ${r5_man_out}/man${section}/${name}.gz
    DEPENDS ${page}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND r5_man_gz ${r5_man_out}/man${section}/${name}.gz)
endforeach()
foreach(name IN LISTS r5_exports)
  set(link ${r5_man_out}/man3/${name}.3.gz)
  add_custom_command(OUTPUT ${link}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${r5_man_out}/man3
    COMMAND sh -c "printf '.so man3/libQuibex_R5.3\\n' | gzip -9nc > ${link}"
    COMMENT "Linking ${name}(3) to libQuibex_R5(3)"
    VERBATIM)
  list(APPEND r5_man_gz ${link})
endforeach()
add_custom_target(r5_man_pages ALL DEPENDS ${r5_man_gz})
foreach(section 1 3 8)
  install(DIRECTORY ${r5_man_out}/man${section} DESTINATION ${CMAKE_INSTALL_MANDIR})
endforeach()

set(R5_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/quibex-r5)
install(FILES plugin/PROTOCOL.md DESTINATION ${R5_DOCDIR})
install(DIRECTORY examples/ DESTINATION ${R5_DOCDIR}/examples)
