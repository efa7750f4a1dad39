# Debian packages through CPack's DEB generator, one per install component:
#   runtime -> libqozel-instance1      the four shared libraries
#   dev     -> libqozel-instance-dev   headers, CMake package, pkg-config file,
#                                      the unversioned library links
#   tools   -> qozel-instance-tools    the administration tools, the stand-in
#                                      server, manual pages, bash completion,
#                                      the systemd template unit
# scripts/package configures a tree for this (prefix /usr, no run paths) and
# runs cpack in it.

set(QOZEL_PACKAGE_MAINTAINER "qozel developers <devel@qozel.org>" CACHE STRING
    "Maintainer field of the Debian packages")

set(qozel_runtime_package "libqozel-instance${PROJECT_VERSION_MAJOR}")
set(qozel_doc_dir "${CMAKE_INSTALL_DATADIR}/doc")

# Each package carries the machine-readable copyright file and the changelog
# in its own documentation folder. The changelog is compressed without a
# time stamp, so that two builds of one version give the same bytes.
string(TIMESTAMP QOZEL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
find_program(QOZEL_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${QOZEL_GZIP} -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog
  # gzip gives the output its input's time; the build wants it newer.
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(qozel_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  if(component STREQUAL "runtime")
    set(name ${qozel_runtime_package})
  elseif(component STREQUAL "dev")
    set(name libqozel-instance-dev)
  else()
    set(name qozel-instance-tools)
  endif()
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
                ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${qozel_doc_dir}/${name} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qozel-instance)
set(CPACK_PACKAGE_VENDOR "qozel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description is its component's below, first line the
# synopsis; the project's summary line is not put in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "${QOZEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QOZEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE qozel-instance)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Dependencies on other packages come from the binaries (dpkg-shlibdeps);
# the dependencies between these packages come from the components below,
# at exactly this version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds this project's own libraries in the build tree; they
# give no dependency of their own (that is the component's below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/src ${CMAKE_BINARY_DIR}/companion)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The runtime package declares its libraries (DEBIAN/shlibs), so that other
# packages built against them get their dependency from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The dynamic linker's cache is refreshed by dpkg's trigger. (CPack adds
# postinst and postrm scripts that call ldconfig as well; see
# docs/packaging.md.)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "libqozel_instance shared libraries")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# The public headers include Boost's (header-only parts); the CMake package
# looks for them. No binary shows that, so it is named here.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libboost-dev (>= 1.74)")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
# CPack's generator has no Multi-Arch field, so the packages declare none;
# the libraries are in the multiarch folder all the same.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"client library for administering one qozel server instance
libqozel_instance lets administration tools act on one qozel server
instance from outside: read its identity, load and validate its
configuration, lock it across processes, talk to its running server over
the control socket, and recover a crashed or stuck server.

This package holds the shared libraries libqozel_instance and its
companions libqozel_config, libqozel_util and libqozel_i18n.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"client library for administering one qozel server instance (development)
libqozel_instance lets administration tools act on one qozel server
instance from outside.

This package holds the headers, the CMake package (find_package
qozel_instance), the pkg-config file and the links to build programs
against the library.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"administration tools for qozel server instances
The zel-* tools create an instance, start, stop and query its server,
send it commands and recover a crashed or stuck one. A stand-in server
master, zel_master_app, lets the tools run the whole life of an
instance on one machine. A systemd template unit, qozel@.service, runs
an instance under the service manager.")

include(CPack)
