# Versions and install rules of the shipped pieces: the core library, the
# bridge client library, the bridge server with its zeip_d/ neighbour,
# zeipctl, the public headers, the pkg-config files, the CMake package, the
# manual pages and the documents.
#
#   cmake --install build --prefix /usr/local
#
# Every installed file that names another one does so relative to itself,
# so an installed tree can be moved (or unpacked from the Debian package
# anywhere) and still be used.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The get-version command answers 2.0.0.<build>; the libraries carry the
# first three parts (the project's version, from the public header), and the
# first is the ABI: the exported entry points, the command codes and the
# record layouts.
set(ZEIP_VERSION ${PROJECT_VERSION})
set(ZEIP_SOVERSION ${PROJECT_VERSION_MAJOR})
set(ZEIP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zeip)
set(ZEIP_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# What a host that links the libraries sees of them: the public headers.
target_include_directories(zeip INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

set_target_properties(zeip PROPERTIES VERSION ${ZEIP_VERSION} SOVERSION ${ZEIP_SOVERSION})
install(TARGETS zeip EXPORT zeipTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zeip
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# A directory relative to the prefix (an absolute one as it stands), for
# file(RELATIVE_PATH) between two installed directories.
function(zeip_prefixed out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "/prefix/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# NAME.pc finds the prefix from its own place (pkg-config's ${pcfiledir}),
# so it stays right wherever the tree is installed, unpacked or moved.
zeip_prefixed(zeip_pc_abs "${ZEIP_PC_DIR}")
zeip_prefixed(zeip_lib_abs "${CMAKE_INSTALL_LIBDIR}")
zeip_prefixed(zeip_inc_abs "${CMAKE_INSTALL_INCLUDEDIR}")
file(RELATIVE_PATH zeip_pc_to_lib "${zeip_pc_abs}" "${zeip_lib_abs}")
file(RELATIVE_PATH zeip_pc_to_inc "${zeip_pc_abs}" "${zeip_inc_abs}")
file(RELATIVE_PATH zeip_pc_to_prefix "${zeip_pc_abs}" "/prefix")
function(zeip_install_pc name description lib)
  set(ZEIP_PC_NAME "${name}")
  set(ZEIP_PC_DESCRIPTION "${description}")
  set(ZEIP_PC_LIB "${lib}")
  set(ZEIP_PC_VERSION "${ZEIP_VERSION}")
  set(ZEIP_PC_PREFIX "\${pcfiledir}/${zeip_pc_to_prefix}")
  set(ZEIP_PC_LIBDIR "\${pcfiledir}/${zeip_pc_to_lib}")
  set(ZEIP_PC_INCLUDEDIR "\${pcfiledir}/${zeip_pc_to_inc}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(ZEIP_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(ZEIP_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zeip.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${ZEIP_PC_DIR})
endfunction()
zeip_install_pc(zeip "Command blocks for TCP/IP, timers, messages, files and DES" zeip)

if(TARGET zeipqmd AND TARGET zeipqms)
  target_include_directories(zeipqmd INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(zeipqmd PROPERTIES VERSION ${ZEIP_VERSION} SOVERSION ${ZEIP_SOVERSION})
  install(TARGETS zeipqmd EXPORT zeipTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS zeipqms EXPORT zeipTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  zeip_install_pc(zeipqmd "The bridge client: command blocks sent to the zeipqms server" zeipqmd)

  # The server loads zeip_d/libzeip.so beside its own (resolved) executable:
  # a relative link to the installed core library keeps the prefix movable.
  zeip_prefixed(zeip_bin_abs "${CMAKE_INSTALL_BINDIR}")
  file(RELATIVE_PATH zeip_core_link "${zeip_bin_abs}/zeip_d" "${zeip_lib_abs}/libzeip.so.${ZEIP_SOVERSION}")
  install(CODE "
    set(zeip_d \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zeip_d\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
      set(zeip_d \"\$ENV{DESTDIR}${CMAKE_INSTALL_BINDIR}/zeip_d\")
    endif()
    file(MAKE_DIRECTORY \"\${zeip_d}\")
    file(CREATE_LINK \"${zeip_core_link}\" \"\${zeip_d}/libzeip.so\" SYMBOLIC)
    message(STATUS \"Installing: \${zeip_d}/libzeip.so -> ${zeip_core_link}\")
  ")
endif()

# zeipctl beside the bridge server. It is a program for people, not a part
# that hosts build against, so the CMake package does not name it.
if(TARGET zeipctl)
  install(TARGETS zeipctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/zeipctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# find_package(zeip): the imported targets zeip::zeip and zeip::zeipqmd
# (and the program zeip::zeipqms), found relative to the config file.
install(EXPORT zeipTargets NAMESPACE zeip:: DESTINATION ${ZEIP_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zeipConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/zeipConfig.cmake INSTALL_DESTINATION ${ZEIP_CMAKE_DIR})
# The first version part is the ABI: any 2.x serves a host built for 2.0.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/zeipConfigVersion.cmake
  VERSION ${ZEIP_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/zeipConfig.cmake ${PROJECT_BINARY_DIR}/cmake/zeipConfigVersion.cmake
  DESTINATION ${ZEIP_CMAKE_DIR})

# Manual pages, the licence and the documents.
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/zeipqms.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/zeip.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs/commands.md ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
