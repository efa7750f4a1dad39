# Makes and installs qozel_instance.pc at install time (included by the
# install rule in the top CMakeLists.txt), for the prefix being installed to:
#   - prefix /usr (the Debian packages): "prefix=/usr", as the system's
#     pkg-config files say;
#   - any other prefix: relocatable, the prefix found from where the file
#     lies (${pcfiledir}), so that a tree installed anywhere and moved works.
#   QOZEL_PC_SOURCE  the .pc.in file
#   QOZEL_PC_OUTPUT  the folder the made file is written to first (in the
#                    build tree; one folder per prefix)
#   QOZEL_PC_LIBDIR, QOZEL_PC_INCLUDEDIR  relative to the prefix
#   PROJECT_DESCRIPTION, PROJECT_VERSION
# CMAKE_INSTALL_PREFIX is the prefix of this install (--prefix, or CPack's);
# file(INSTALL) adds DESTDIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QOZEL_PC_PREFIX_NOTE "# The system's prefix.")
  set(QOZEL_PC_PREFIX "/usr")
else()
  file(RELATIVE_PATH rel "/p/${QOZEL_PC_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(QOZEL_PC_PREFIX_NOTE "# Relocatable: the prefix is found from where this file is installed.")
  set(QOZEL_PC_PREFIX "\${pcfiledir}/${rel}")
endif()
string(MD5 prefix_key "${CMAKE_INSTALL_PREFIX}")
set(made "${QOZEL_PC_OUTPUT}/${prefix_key}/qozel_instance.pc")
configure_file("${QOZEL_PC_SOURCE}" "${made}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${QOZEL_PC_LIBDIR}/pkgconfig" TYPE FILE FILES "${made}")
