# Debian packages through CPack's DEB generator, one per install component:
#   runtime -> libqozel-instance1      the four shared libraries
#   dev     -> libqozel-instance-dev   headers, CMake package, pkg-config file,
#                                      the unversioned library links
#   tools   -> qozel-instance-tools    the administration tools, the stand-in
#                                      server (in /usr/lib/qozel-instance),
#                                      manual pages, bash completion, the
#                                      systemd units
# scripts/package configures a tree for this (prefix /usr, no run paths) and
# runs cpack in it.

set(QOZEL_PACKAGE_MAINTAINER "qozel developers <devel@qozel.org>" CACHE STRING
    "Maintainer field of the Debian packages")

set(qozel_runtime_package "libqozel-instance${PROJECT_VERSION_MAJOR}")
set(qozel_dev_package libqozel-instance-dev)
set(qozel_doc_dir "${CMAKE_INSTALL_DATADIR}/doc")

# Each package carries the machine-readable copyright file and the changelog
# in its own documentation folder. The changelog's entry names this version
# and the date of its release (the date the packages' time stamps fall back
# to without git: scripts/package); it is compressed without a time stamp,
# so that two builds of one version give the same bytes.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^qozel-instance \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog.in starts with \"${changelog_top}\": "
                      "its first entry must be for version ${PROJECT_VERSION}")
endif()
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
    set(name ${qozel_dev_package})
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

# The library package. Its only maintainer script is dpkg's ldconfig trigger
# (packaging/debian/triggers). CPack writes a postinst and a postrm calling
# ldconfig into any package whose shared objects it inspects (for
# dpkg-shlibdeps or for a generated shlibs file), so for this package it
# inspects none: the shlibs file is written here, and its Depends and its
# symbols file come from dpkg-shlibdeps and dpkg-gensymbols run when cpack
# starts (cmake/cpack_project.cmake.in).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
set(qozel_libraries qozel_instance qozel_config qozel_util qozel_i18n)
# Other packages built against the libraries depend on this version or later.
set(shlibs "")
foreach(lib IN LISTS qozel_libraries)
  string(APPEND shlibs "lib${lib} ${PROJECT_VERSION_MAJOR} ${qozel_runtime_package} (>= ${PROJECT_VERSION})\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/runtime/shlibs "${shlibs}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/triggers ${CMAKE_BINARY_DIR}/packaging/runtime/shlibs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(QOZEL_SHLIBS_LOCAL "${shlibs}")
set(QOZEL_RUNTIME_LIBRARIES "")
foreach(lib IN LISTS qozel_libraries)
  list(APPEND QOZEL_RUNTIME_LIBRARIES "$<TARGET_FILE:${lib}>")
endforeach()
find_program(QOZEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QOZEL_DPKG_GENSYMBOLS dpkg-gensymbols)
configure_file(${CMAKE_SOURCE_DIR}/cmake/cpack_project.cmake.in
               ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake
     INPUT ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake)
# The libraries of several architectures install side by side (each in its
# multiarch folder; the rest is the same on all). CPack's generator has no
# Multi-Arch setting and writes the control fields it knows one a line, so
# the field is given as a line of its own after the Section field's value.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs\nMulti-Arch: same")

# The tools' postinst and postrm have the service manager read its units
# anew, as debhelper's do for a package with units that it does not enable;
# the prerm stops and disables them on removal, and a purge removes what the
# units made (docs/packaging.md).
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/tools/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/tools/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/tools/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "libqozel_instance shared libraries")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# The public headers include Boost's header-only parts, of the Boost the
# libraries are built with (its version is in their ABI: Debian ships each
# Boost version as packages of their own); the CMake package looks for it.
# No binary shows that, so it is named here. Xerces-C and the compiled Boost
# libraries are the libraries' own business: no public header or link line
# of a consumer names them, so the development package needs none of their
# development packages.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libboost${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}-dev")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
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
