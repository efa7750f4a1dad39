# Makes and installs the systemd unit at install time (included by the
# install rule in packaging/CMakeLists.txt), so that the unit names the tools
# in the bin folder of the prefix being installed to.
#   QOZEL_UNIT_SOURCE  the unit's .in file
#   QOZEL_UNIT_OUTPUT  the folder the made unit is written to first (in the
#                      build tree; one folder per prefix, so that installs
#                      to two prefixes at once do not share a file)
#   QOZEL_UNIT_BINDIR  the bin folder, relative to the prefix or absolute
#   QOZEL_UNIT_DIR     the unit folder, relative to the prefix or absolute
# CMAKE_INSTALL_PREFIX is the prefix of this install (--prefix, or CPack's);
# file(INSTALL) adds DESTDIR.
foreach(folder BINDIR DIR)
  if(IS_ABSOLUTE "${QOZEL_UNIT_${folder}}")
    set(full_${folder} "${QOZEL_UNIT_${folder}}")
  else()
    set(full_${folder} "${CMAKE_INSTALL_PREFIX}/${QOZEL_UNIT_${folder}}")
  endif()
endforeach()
# A command line of a unit splits at white space and reads quotes,
# backslashes and "%" specifiers: a bin folder with any of them cannot be
# written as it is.
if(full_BINDIR MATCHES "[ \t\"'\\%$;]")
  message(FATAL_ERROR "The systemd unit cannot name the tools in \"${full_BINDIR}\": "
                      "a unit's command line would split or rewrite the path")
endif()
set(QOZEL_UNIT_TOOLS_DIR "${full_BINDIR}")
string(MD5 prefix_key "${CMAKE_INSTALL_PREFIX}")
set(made "${QOZEL_UNIT_OUTPUT}/${prefix_key}/qozel@.service")
configure_file("${QOZEL_UNIT_SOURCE}" "${made}" @ONLY)
file(INSTALL DESTINATION "${full_DIR}" TYPE FILE FILES "${made}")
