# Versions and install rules of the shipped pieces: the core library, the
# bridge client library, the bridge server with its zeip_d/ neighbour, the
# public headers and the pkg-config files.
#
#   cmake --install build --prefix /usr/local

include(GNUInstallDirs)

# The get-version command answers 2.0.0.<build>; the libraries carry the
# first three parts, and the first is the ABI: the exported entry points, the
# command codes and the record layouts.
set(ZEIP_VERSION 2.0.0)
set(ZEIP_SOVERSION 2)

set_target_properties(zeip PROPERTIES VERSION ${ZEIP_VERSION} SOVERSION ${ZEIP_SOVERSION})
install(TARGETS zeip LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/zeip
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# Writes NAME.pc under the prefix chosen at install time (cmake --install
# --prefix may differ from the configured one), so its paths are absolute.
# GNUInstallDirs gives the directories relative to the prefix.
function(zeip_install_pc name description lib)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(ZEIP_PC_NAME \"${name}\")
    set(ZEIP_PC_DESCRIPTION \"${description}\")
    set(ZEIP_PC_LIB \"${lib}\")
    set(ZEIP_PC_VERSION \"${ZEIP_VERSION}\")
    set(ZEIP_PC_LIBDIR \"\${prefix}/${CMAKE_INSTALL_LIBDIR}\")
    set(ZEIP_PC_INCLUDEDIR \"\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/cmake/zeip.pc.in\"
      \"\$ENV{DESTDIR}\${ZEIP_PC_LIBDIR}/pkgconfig/${name}.pc\" @ONLY)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${ZEIP_PC_LIBDIR}/pkgconfig/${name}.pc\")
  ")
endfunction()
zeip_install_pc(zeip "Command blocks for TCP/IP, timers, messages, files and DES" zeip)

if(TARGET zeipqmd AND TARGET zeipqms)
  set_target_properties(zeipqmd PROPERTIES VERSION ${ZEIP_VERSION} SOVERSION ${ZEIP_SOVERSION})
  install(TARGETS zeipqmd LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS zeipqms RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  zeip_install_pc(zeipqmd "The bridge client: command blocks sent to the zeipqms server" zeipqmd)

  # The server loads zeip_d/libzeip.so beside its own (resolved) executable:
  # a relative link to the installed core library keeps the prefix movable.
  # Both directories are taken relative to the prefix; an absolute one is
  # used as it is.
  foreach(d BINDIR LIBDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${d}}")
      set(zeip_${d} "${CMAKE_INSTALL_${d}}")
    else()
      set(zeip_${d} "/prefix/${CMAKE_INSTALL_${d}}")
    endif()
  endforeach()
  file(RELATIVE_PATH zeip_core_link "${zeip_BINDIR}/zeip_d" "${zeip_LIBDIR}/libzeip.so.${ZEIP_SOVERSION}")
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
