# Debian packages from the install components (cmake/install.cmake):
#   cpack -G DEB  ->  libzelm1, libzelm-dev, zelm-tools
# libzelm-dev and zelm-tools need the libzelm1 of the same release; the
# rest of the dependencies come from dpkg-shlibdeps. Each package has its
# own description, whose first line is its summary.
set(CPACK_PACKAGE_NAME zelm)
set(CPACK_PACKAGE_VENDOR "The ZELM developers")
set(CPACK_PACKAGE_CONTACT "The ZELM developers <zelm@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed files see the final prefix (zelm.pc names it), the package tree
# comes in through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# Debug information stays in the build tree, as Debian's own packages do.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL libzelm1 libzelm-dev zelm-tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the library of this build for the tools, which depend
# on libzelm1 by name below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(zelm_same_library "libzelm1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_LIBZELM1_PACKAGE_NAME libzelm1)
set(CPACK_DEBIAN_LIBZELM1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBZELM1_DESCRIPTION "ZELM message library
libzelm_zed31, the message library of the vldaemon tool family: programs
started by the daemon talk to each other through framed text packets.")

set(CPACK_DEBIAN_LIBZELM-DEV_PACKAGE_NAME libzelm-dev)
set(CPACK_DEBIAN_LIBZELM-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBZELM-DEV_PACKAGE_DEPENDS "${zelm_same_library}")
set(CPACK_DEBIAN_LIBZELM-DEV_DESCRIPTION "ZELM message library: development files
The C header zelm.h, the pkg-config file zelm.pc and the CMake package
(find_package(zelm), target zelm::zelm).")

set(CPACK_DEBIAN_ZELM-TOOLS_PACKAGE_NAME zelm-tools)
set(CPACK_DEBIAN_ZELM-TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_ZELM-TOOLS_PACKAGE_DEPENDS "${zelm_same_library}")
set(CPACK_DEBIAN_ZELM-TOOLS_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_DEBIAN_ZELM-TOOLS_DESCRIPTION "ZELM daemon, command-line tool and reference servers
vldaemon, the message-exchange daemon (with systemd user units); zelmctl,
its command-line client; the family's reference servers; a Wireshark
dissector for the packets; and man pages.")

include(CPack)
