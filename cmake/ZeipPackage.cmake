# The Debian package, made by CPack from an already built tree:
#
#   cpack -G DEB --config build/CPackConfig.cmake -B <dir>
#
# One package holds what cmake --install puts under the prefix /usr: both
# libraries with their SONAME links, the bridge server and its zeip_d/ link,
# zeipctl, the headers, the pkg-config and CMake files, the manual pages
# and the documents.

set(CPACK_PACKAGE_NAME zeip)
set(CPACK_PACKAGE_VENDOR "the zeip authors")
set(CPACK_PACKAGE_VERSION ${ZEIP_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Command blocks for TCP/IP, TLS, timers, messages, files and DES, for multivalue database hosts")
set(CPACK_PACKAGE_DESCRIPTION
  "libzeip gives a host process TCP and UDP over IPv4 and IPv6, host names, TLS, event polling with timers, messages and published state between processes, file access and DES text encryption, all through one entry point that takes a command block. zeipqms hosts the library for processes that reach it through the bridge client libzeipqmd.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "the zeip authors")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The libraries' own dependencies (OpenSSL, the C and C++ runtimes), read
# from the binaries where dpkg-dev is at hand.
find_program(ZEIP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZEIP_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libssl3")
endif()
set(CPACK_STRIP_FILES OFF)
include(CPack)
