# CPack: the three Debian packages of the Linux build (scripts/build-packages,
# or cpack -G DEB in a build folder configured with CMAKE_INSTALL_PREFIX=/usr,
# so that GNUInstallDirs gives the multiarch library folder). Each package is
# one component group: its install component plus its Debian copyright and
# changelog.
#
#   libupcheck0     the shared library, named after its soname (Section libs)
#   libupcheck-dev  what building against it needs; depends on the library
#                   package of the same version (Section libdevel)
#   upcheck         the command (Section net); it carries the library's code
#                   itself, so it depends on the system libraries only
#
# Dependencies on the system libraries come from dpkg-shlibdeps, and
# libupcheck0 declares its own shlibs for the packages built against it.

# The library's package is named after its soname, as Debian names them.
set(UPCHECK_LIBRARY_PACKAGE libupcheck${PROJECT_VERSION_MAJOR})
string(TOUPPER ${UPCHECK_LIBRARY_PACKAGE} UPCHECK_LIBRARY_GROUP)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME upcheck)
set(CPACK_PACKAGE_VENDOR "upcheck")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${UPCHECK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL
  Runtime ${UPCHECK_LIBRARY_PACKAGE}-debian-docs
  Development libupcheck-dev-debian-docs
  Command upcheck-debian-docs)
set(CPACK_COMPONENT_RUNTIME_GROUP ${UPCHECK_LIBRARY_PACKAGE})
set(CPACK_COMPONENT_${UPCHECK_LIBRARY_GROUP}-DEBIAN-DOCS_GROUP ${UPCHECK_LIBRARY_PACKAGE})
set(CPACK_COMPONENT_DEVELOPMENT_GROUP libupcheck-dev)
set(CPACK_COMPONENT_LIBUPCHECK-DEV-DEBIAN-DOCS_GROUP libupcheck-dev)
set(CPACK_COMPONENT_COMMAND_GROUP upcheck)
set(CPACK_COMPONENT_UPCHECK-DEBIAN-DOCS_GROUP upcheck)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${UPCHECK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE upcheck)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The ldconfig cache is refreshed by libc's trigger. (CPack also writes a
# postinst and postrm that run ldconfig for a library under /usr/lib; the two
# do no harm together.) The symbols file says since which version each entry
# is there (scripts/build-packages checks it against the library's exports).
set(CPACK_DEBIAN_${UPCHECK_LIBRARY_GROUP}_PACKAGE_CONTROL_EXTRA
  ${UPCHECK_PACKAGING_DIR}/debian/triggers ${UPCHECK_PACKAGING_DIR}/debian/symbols)

set(CPACK_DEBIAN_${UPCHECK_LIBRARY_GROUP}_PACKAGE_NAME ${UPCHECK_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_${UPCHECK_LIBRARY_GROUP}_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_${UPCHECK_LIBRARY_GROUP}_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_${UPCHECK_LIBRARY_GROUP}_DESCRIPTION
"update-server reachability test through the user's proxy (library)
libupcheck answers whether the update server of the desktop suite can be
reached from this computer now, directly or through the HTTP, SOCKS 4 or
SOCKS 5 proxy that the user has set up. It exports TestUpdateServer and
TestUpdateServerReport, which also writes a JSON report of the test.

This package holds the shared library.")

set(CPACK_DEBIAN_LIBUPCHECK-DEV_PACKAGE_NAME libupcheck-dev)
set(CPACK_DEBIAN_LIBUPCHECK-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBUPCHECK-DEV_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_LIBUPCHECK-DEV_PACKAGE_DEPENDS "${UPCHECK_LIBRARY_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_LIBUPCHECK-DEV_DESCRIPTION
"update-server reachability test through the user's proxy (development files)
libupcheck answers whether the update server of the desktop suite can be
reached from this computer now, directly or through the HTTP, SOCKS 4 or
SOCKS 5 proxy that the user has set up.

This package holds the C header, the pkg-config file upcheck.pc and the
CMake package (find_package(upcheck), target upcheck::upcheck).")

set(CPACK_DEBIAN_UPCHECK_PACKAGE_NAME upcheck)
set(CPACK_DEBIAN_UPCHECK_PACKAGE_SECTION net)
set(CPACK_DEBIAN_UPCHECK_PACKAGE_MULTIARCH foreign)
set(CPACK_DEBIAN_UPCHECK_DESCRIPTION
"update-server reachability test through the user's proxy (command)
upcheck runs the test that the desktop suite runs before it looks for
updates: it reads the user's proxy settings and the suite's communication
configuration, times every server, probes the fastest one and says what
happened, as text, JSON or OpenMetrics for Prometheus. It can also compare
the routes (configured proxy, direct, system proxy) and repeat the test.")

include(CPack)
