# Writes the manual page of one program, gzipped:
#   cmake -DPROGRAM=path -DVERSION=x.y.z -DHELP2MAN=path -DINCLUDE=page.h2m
#         -DPROGRAMS=name,name,... -DOUTPUT=page.1.gz -P man_page.cmake
# The program's --help is the source of the synopsis, the description's
# first paragraph and the options; the include file (help2man's [section]
# blocks) adds what a help text does not hold: the NAME line (the one-line
# summary whatis and apropos show), the rest of the description, EXIT
# STATUS with the codes of this program, FILES and EXAMPLES. SEE ALSO is
# made here: the other PROGRAMS, the systemd unit and the documentation.
#
# The help text is turned into what help2man reads before it is handed on:
#   - a usage whose alternatives are split by " | " outside brackets
#     ("ROOT statistics [ARG...] | profile on|off [ARG...] | ...", the form
#     the bash completion reads the sub-commands from) becomes one usage
#     line per alternative, each with the program's name and the words
#     before the first alternative ("ROOT"), as "Usage:" and "or:" lines;
#   - the exit-code table every tool prints for all of them is left out:
#     the page's EXIT STATUS lists this program's codes only.

foreach(var PROGRAM VERSION HELP2MAN INCLUDE PROGRAMS OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${INCLUDE}")
  message(FATAL_ERROR "man_page.cmake: the include file ${INCLUDE} is missing")
endif()
# Without it help2man would write "manual page for PROGRAM" as the summary.
file(STRINGS "${INCLUDE}" name_section REGEX "^\\[NAME\\]")
if(NOT name_section)
  message(FATAL_ERROR "man_page.cmake: ${INCLUDE} has no [NAME] section")
endif()

execute_process(COMMAND ${PROGRAM} --help
                OUTPUT_VARIABLE help RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
endif()
get_filename_component(program_name "${PROGRAM}" NAME)

# The usage: the "Usage:" line and its indented continuation lines.
string(REGEX MATCH "^Usage: [^\n]*(\n[ \t][^\n]*)*" usage "${help}")
if(usage STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help does not begin with a usage line")
endif()
string(LENGTH "${usage}" usage_length)
string(SUBSTRING "${help}" ${usage_length} -1 rest_of_help)
string(REGEX REPLACE "[ \t\n]+" " " usage "${usage}")
string(REGEX REPLACE "^Usage: ${program_name} " "" usage "${usage}")
string(STRIP "${usage}" usage)

# Split at " | " where no bracket is open.
set(alternatives "")
set(current "")
set(depth 0)
string(LENGTH "${usage}" n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last})
  string(SUBSTRING "${usage}" ${i} 1 ch)
  if(ch STREQUAL "[")
    math(EXPR depth "${depth} + 1")
  elseif(ch STREQUAL "]")
    math(EXPR depth "${depth} - 1")
  elseif(ch STREQUAL "|" AND depth EQUAL 0 AND current MATCHES " $")
    math(EXPR next "${i} + 1")
    string(SUBSTRING "${usage}" ${next} 1 after)
    if(after STREQUAL " ")
      string(STRIP "${current}" current)
      string(APPEND alternatives "${current}\n")
      set(current "")
      continue()
    endif()
  endif()
  string(APPEND current "${ch}")
endforeach()
string(STRIP "${current}" current)
string(APPEND alternatives "${current}")

# The words before the first alternative proper (the upper-case
# placeholders, "ROOT") are common to every alternative.
string(REGEX MATCH "^([A-Z][A-Z.]* )+" common "${alternatives}")
set(synopsis "")
string(REPLACE "\n" ";" alternative_list "${alternatives}")
foreach(alternative IN LISTS alternative_list)
  if(synopsis STREQUAL "")
    set(synopsis "Usage: ${program_name} ${alternative}\n")
  else()
    string(APPEND synopsis "  or:  ${program_name} ${common}${alternative}\n")
  endif()
endforeach()

# An option with a short form reads "-v, --verbose" on the page, as in
# other manual pages, rather than the help's "-v [ --verbose ]".
string(REGEX REPLACE "\n  (-[A-Za-z]) \\[ (--[A-Za-z0-9-]+) \\]( ?)" "\n  \\1, \\2\\3  " rest_of_help "${rest_of_help}")

# Everything from the shared exit-code table on is left out.
string(FIND "${rest_of_help}" "\nExit codes (" table)
if(NOT table EQUAL -1)
  string(SUBSTRING "${rest_of_help}" 0 ${table} rest_of_help)
  string(APPEND rest_of_help "\n")
endif()

# help2man runs a program for its --help: a script of the program's name
# that prints the text made here.
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
set(work "${out_dir}/../help")
file(WRITE "${work}/${program_name}.help" "${synopsis}${rest_of_help}")
file(WRITE "${work}/${program_name}" "#!/bin/sh\nexec cat \"$0.help\"\n")
file(CHMOD "${work}/${program_name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# SEE ALSO: every other program, then the unit and the documentation.
string(REPLACE "," ";" programs "${PROGRAMS}")
list(REMOVE_ITEM programs ${program_name})
list(SORT programs)
set(see_also "[SEE ALSO]\n")
foreach(other IN LISTS programs)
  string(REPLACE "-" "\\-" other "${other}")
  string(APPEND see_also ".BR ${other} (1),\n")
endforeach()
string(APPEND see_also
  ".BR systemctl (1),\n.BR systemd\\-escape (1)\n.PP\n"
  "The systemd template unit \\fBqozel@.service\\fR runs an instance under the\n"
  "service manager through \\fBzel\\-start\\fR and \\fBzel\\-stop\\fR; its instance\n"
  "name is the instance root escaped as a path:\n"
  ".PP\n.RS\n.nf\n"
  "systemctl start \"qozel@$(systemd\\-escape \\-\\-path /srv/qozel/a).service\"\n"
  ".fi\n.RE\n.PP\n"
  "In the source of libqozel_instance, the tools, their exit codes and JSON\n"
  "are described in \\fIdocs/tools.md\\fR, the states of an instance in\n"
  "\\fIdocs/states.md\\fR, the stand-in server in \\fIdocs/stand\\-in.md\\fR and\n"
  "the metrics and alerts in \\fIdocs/fleet.md\\fR.\n")
file(WRITE "${work}/${program_name}.see-also.h2m" "${see_also}")

# Only Ninja makes an output's folder by itself.
file(MAKE_DIRECTORY "${out_dir}")
set(page "${out_dir}/${program_name}.1")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 "--source=qozel ${VERSION}"
                        --version-string=${VERSION} --include=${INCLUDE}
                        --include=${work}/${program_name}.see-also.h2m
                        --output=${page} ${work}/${program_name}
                RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM} (${rc})")
endif()
execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${page} (${rc})")
endif()
