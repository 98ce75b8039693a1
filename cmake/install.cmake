# What `cmake --install` puts where, in three components that are also the
# Debian packages (cmake/packaging.cmake):
#   libzelm1     the shared library (SONAME link and versioned file)
#   libzelm-dev  zelm.h, the unversioned link, zelm.pc, the CMake package
#   zelm-tools   vldaemon, zelmctl, the reference servers, the dissector,
#                man pages and systemd user units
# Tests, benchmarks and examples are not installed. Installed programs carry
# no RUNPATH: they find the library through the loader's own path.
include(CMakePackageConfigHelpers)

set(ZELM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelm)

install(TARGETS zelm_zed31 EXPORT zelmTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libzelm1
                NAMELINK_COMPONENT libzelm-dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/zelm.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libzelm-dev)

# The CMake package: find_package(zelm) gives zelm::zelm.
install(EXPORT zelmTargets NAMESPACE zelm:: DESTINATION ${ZELM_CMAKE_DIR}
        COMPONENT libzelm-dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelmConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zelmConfig.cmake
                              INSTALL_DESTINATION ${ZELM_CMAKE_DIR})
# A release is compatible with programs built against the same ABI only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelmConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelmConfig.cmake ${PROJECT_BINARY_DIR}/zelmConfigVersion.cmake
        DESTINATION ${ZELM_CMAKE_DIR} COMPONENT libzelm-dev)

# zelm.pc and the systemd unit name the prefix given at install time
# (cmake --install --prefix, or the package's /usr), not the one configured.
# Each is configured into the build tree by the install script and
# installed from there.
foreach(dir LIBDIR INCLUDEDIR BINDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(zelm_at_install_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(zelm_at_install_${dir} "@prefix@/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${ZELM_PROGRAM_DIR}")
  set(zelm_at_install_PROGRAM_DIR "${ZELM_PROGRAM_DIR}")
else()
  set(zelm_at_install_PROGRAM_DIR "@prefix@/${ZELM_PROGRAM_DIR}")
endif()
function(zelm_install_configured template output destination component)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    foreach(dir LIBDIR INCLUDEDIR BINDIR PROGRAM_DIR)
      set(at_install_\${dir} \${zelm_at_install_\${dir}})
    endforeach()
    string(CONFIGURE [[${zelm_at_install_LIBDIR}]] ZELM_FULL_LIBDIR @ONLY)
    string(CONFIGURE [[${zelm_at_install_INCLUDEDIR}]] ZELM_FULL_INCLUDEDIR @ONLY)
    string(CONFIGURE [[${zelm_at_install_BINDIR}]] ZELM_FULL_BINDIR @ONLY)
    string(CONFIGURE [[${zelm_at_install_PROGRAM_DIR}]] ZELM_FULL_PROGRAM_DIR @ONLY)
    set(ZELM_VERSION ${PROJECT_VERSION})
    configure_file([[${template}]] [[${PROJECT_BINARY_DIR}/${output}]] @ONLY)
  " COMPONENT ${component})
  install(FILES ${PROJECT_BINARY_DIR}/${output} DESTINATION ${destination} COMPONENT ${component})
endfunction()
zelm_install_configured(${PROJECT_SOURCE_DIR}/cmake/zelm.pc.in zelm.pc
                        ${CMAKE_INSTALL_LIBDIR}/pkgconfig libzelm-dev)

install(TARGETS vldaemon zelmctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zelm-tools)
get_property(zelm_servers GLOBAL PROPERTY ZELM_SERVERS)
install(TARGETS ${zelm_servers} dadodav
        RUNTIME DESTINATION ${ZELM_PROGRAM_DIR} COMPONENT zelm-tools)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/zelm.lua
        DESTINATION ${ZELM_WIRESHARK_PLUGIN_DIR} COMPONENT zelm-tools)
# The help server's books.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${ZELM_TOOLS_DOC_DIR} COMPONENT zelm-tools)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
        DESTINATION ${ZELM_TOOLS_DOC_DIR}/docs COMPONENT zelm-tools PATTERN man EXCLUDE)
# systemd user units: the daemon started by its port.
zelm_install_configured(${PROJECT_SOURCE_DIR}/dist/systemd/vldaemon.service.in vldaemon.service
                        ${ZELM_SYSTEMD_USER_UNIT_DIR} zelm-tools)
install(FILES ${PROJECT_SOURCE_DIR}/dist/systemd/vldaemon.socket
        DESTINATION ${ZELM_SYSTEMD_USER_UNIT_DIR} COMPONENT zelm-tools)
# Each package carries the licence as Debian wants it.
foreach(component libzelm1 libzelm-dev zelm-tools)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component}
          RENAME copyright COMPONENT ${component})
endforeach()
