# The Debian package, made by CPack from the same install rules:
#   cpack -G DEB   (in a build tree configured with CMAKE_INSTALL_PREFIX=/usr)
# gives quibex-r5_<version>-1_<arch>.deb. Its dependencies are the shared
# libraries the programs and the library load, found by dpkg-shlibdeps; the
# package also declares the shared library it provides, and the loader cache
# is refreshed when it is installed or removed.
set(R5_PACKAGE_MAINTAINER "R5 token middleware <r5-middleware@localhost>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quibex-r5)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "middleware for the R5 USB security token")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "libQuibex_R5 lists, opens and uses R5 tokens from C programs; r5tool does
the same from the shell; R5Plugind32 lets web pages use the token through a
local web service; r5iosvr opens disk-class tokens for sandboxed processes;
r5vtoken is a virtual token for development and tests.

The package also holds the C header, pkg-config and CMake files, a udev
rule giving the user at the seat access to the token, and systemd user
units for the two services (not enabled).")
set(CPACK_DEBIAN_PACKAGE_NAME quibex-r5)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${R5_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries: the web service's unit makes its certificate with
# openssl; certutil adds the local CA to browsers' certificate stores.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnss3-tools")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
