# Writes the manual page of one program from its --help text, gzipped:
#   cmake -DPROGRAM=path -DVERSION=x.y.z -DHELP2MAN=path -DOUTPUT=page.1.gz
#         -P man_page.cmake
# The help text is the one source: help2man turns its usage line, paragraph,
# options and closing lines into the page, and the page's one-line
# description (its NAME section, what whatis and apropos show) is the first
# phrase of the paragraph after the usage, up to its first ':', ',', ';',
# '(' or '.'.

foreach(var PROGRAM VERSION HELP2MAN OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${PROGRAM} --help
                OUTPUT_VARIABLE help RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
endif()

# Skip the usage line and its indented continuation lines; the paragraph
# after them starts with the description.
string(REPLACE "\n" ";" lines "${help}")
set(in_usage TRUE)
set(paragraph "")
foreach(line IN LISTS lines)
  if(in_usage)
    if(line MATCHES "^Usage:" OR line MATCHES "^[ \t]")
      continue()
    endif()
    set(in_usage FALSE)
  endif()
  if(line STREQUAL "")
    break()
  endif()
  string(APPEND paragraph " ${line}")
endforeach()
string(REGEX MATCH "[^:,;(.]+" name "${paragraph}")
string(STRIP "${name}" name)
if(name STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help has no description paragraph after its usage")
endif()
# A verb starts the sentence in the help ("Starts the server ..."); the
# manual page's description is in lower case, unless the word is an
# abbreviation ("HTTP").
if(name MATCHES "^[A-Z][a-z]")
  string(SUBSTRING "${name}" 0 1 first)
  string(SUBSTRING "${name}" 1 -1 rest)
  string(TOLOWER "${first}" first)
  set(name "${first}${rest}")
endif()

get_filename_component(program_name "${PROGRAM}" NAME)
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
# Only Ninja makes an output's folder by itself.
file(MAKE_DIRECTORY "${out_dir}")
set(page "${out_dir}/${program_name}.1")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 "--source=qozel ${VERSION}"
                        --version-string=${VERSION} --name=${name}
                        --output=${page} ${PROGRAM}
                RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM} (${rc})")
endif()
execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${page} (${rc})")
endif()
