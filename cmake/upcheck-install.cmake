# Install rules and Debian packages of the Linux build: the shared library,
# its header, pkg-config file and CMake package, the upcheck command with its
# manual page and bash completion. Included from the top-level CMakeLists.txt
# for the native Linux build only (the Windows DLL is not installed this way).
#
# Three install components, which are also the three Debian packages:
#   Runtime     libupcheck0     libupcheck.so.0 (and its real file); the
#                               number is the soname's, the major version
#   Development libupcheck-dev  header, libupcheck.so link, upcheck.pc, CMake package
#   Command     upcheck         the command, upcheck(1), the bash completion,
#                               the alerting rules for Prometheus
# The command links the library's code statically, so the command's package
# needs only the system libraries, and a host that loads the library does not
# pull in the command.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(UPCHECK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(UPCHECK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/upcheck)

# The library: libupcheck.so.MAJOR is the soname, libupcheck.so.X.Y.Z the file.
set_target_properties(upcheck PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
# What a consumer of the installed library sees: the public header only.
target_include_directories(upcheck INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS upcheck EXPORT upcheckTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Runtime
    NAMELINK_COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/upcheck/upcheck.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/upcheck
  COMPONENT Development)

# The CMake package: find_package(upcheck) gives upcheck::upcheck.
install(EXPORT upcheckTargets
  NAMESPACE upcheck::
  FILE upcheckTargets.cmake
  DESTINATION ${UPCHECK_CMAKE_PACKAGE_DIR}
  COMPONENT Development)
configure_package_config_file(${UPCHECK_PACKAGING_DIR}/upcheckConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/upcheckConfig.cmake
  INSTALL_DESTINATION ${UPCHECK_CMAKE_PACKAGE_DIR})
# The major version is the soname's: a consumer built against 0.x loads any 0.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/upcheckConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/packaging/upcheckConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/upcheckConfigVersion.cmake
  DESTINATION ${UPCHECK_CMAKE_PACKAGE_DIR}
  COMPONENT Development)

# upcheck.pc names its prefix relative to the folder it lies in
# (${pcfiledir}), so that an install that is moved, or unpacked under another
# root, still gives the right flags. An absolute CMAKE_INSTALL_LIBDIR leaves
# no relative way up: the prefix is then written as it is.
set(UPCHECK_PC_FOLDER "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(UPCHECK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(UPCHECK_PC_PREFIX "\${pcfiledir}")
  string(REPLACE "/" ";" upcheck_pc_parts "${UPCHECK_PC_FOLDER}")
  foreach(part IN LISTS upcheck_pc_parts)
    if(NOT part STREQUAL "" AND NOT part STREQUAL ".")
      string(APPEND UPCHECK_PC_PREFIX "/..")
    endif()
  endforeach()
endif()
configure_file(${UPCHECK_PACKAGING_DIR}/upcheck.pc.in ${PROJECT_BINARY_DIR}/packaging/upcheck.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/upcheck.pc DESTINATION ${UPCHECK_PC_FOLDER} COMPONENT Development)

# The command, its manual page (compressed, as Debian installs manual pages)
# and its bash completion (loaded on demand by bash-completion).
find_program(UPCHECK_GZIP gzip REQUIRED)
if(TARGET upcheck_cli)
  install(TARGETS upcheck_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Command)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/upcheck.1.gz
    COMMAND ${UPCHECK_GZIP} -9nc ${UPCHECK_PACKAGING_DIR}/upcheck.1 > ${PROJECT_BINARY_DIR}/packaging/upcheck.1.gz
    DEPENDS ${UPCHECK_PACKAGING_DIR}/upcheck.1
    COMMENT "Compressing the manual page upcheck(1)"
    VERBATIM)
  add_custom_target(upcheck_manual ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/upcheck.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/upcheck.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Command)
  install(FILES ${UPCHECK_PACKAGING_DIR}/upcheck.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME upcheck COMPONENT Command)
  # Prometheus's alerting rules for the command's OpenMetrics file.
  install(FILES ${UPCHECK_PACKAGING_DIR}/prometheus/upcheck-rules.yml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/upcheck/prometheus COMPONENT Command)
endif()

# Debian's per-package copyright and changelog: for the packages only, not
# for a plain cmake --install (components *-debian-docs are excluded from it).
set(UPCHECK_PACKAGE_DATE "Fri, 18 Dec 2026 21:00:00 +0000" CACHE STRING
  "Date of the packages' changelog entry (RFC 5322), fixed so that the packages are reproducible")
set(UPCHECK_PACKAGE_MAINTAINER "upcheck maintainers <maintainers@users.noreply.c-seed-11bdc207.example>"
  CACHE STRING "Maintainer field of the Debian packages")
configure_file(${UPCHECK_PACKAGING_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${UPCHECK_GZIP} -9nc ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(upcheck_package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(package IN ITEMS libupcheck${PROJECT_VERSION_MAJOR} libupcheck-dev upcheck)
  install(FILES ${UPCHECK_PACKAGING_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${package}-debian-docs EXCLUDE_FROM_ALL)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/upcheck-package.cmake)
