# The order in which the tools' libraries are loaded.
#
# The dynamic loader resolves every symbol reference of every loaded object
# by searching the objects in load order until one defines it, and a tool
# loads some forty of them through the XML library. Most references are the
# large C++ libraries' own (their virtual tables name their own functions)
# and references into the C++ runtime, yet those libraries come late in the
# order that a program's direct dependencies give. A program that names them
# first, before its own libraries, has each such search end at once: a tool's
# start-up took 0.7 to 0.9 ms less processor time here that way (perf stat,
# `zel-start --version`, 400 runs each).
#
# Only libraries the program loads anyway are named: the XML library, the
# C++ runtime, and the crypto library when the XML library's own
# dependencies bring it (the loader lists them at configure time). Named
# without --as-needed, they become the program's first entries; what the
# program needs does not change. A sanitizer's runtime must come first in
# the order, so sanitizer builds leave the order as it is.
set(QOZEL_FRONT_LIBRARIES "")
if(NOT QOZEL_SANITIZE AND NOT QOZEL_FUZZ_ENGINE STREQUAL "libfuzzer" AND XercesC_LIBRARY)
  set(QOZEL_FRONT_LIBRARIES "${XercesC_LIBRARY}" "-lstdc++")
  find_program(QOZEL_LDD ldd)
  if(QOZEL_LDD)
    execute_process(COMMAND ${QOZEL_LDD} "${XercesC_LIBRARY}" OUTPUT_VARIABLE xml_dependencies
                    ERROR_QUIET RESULT_VARIABLE ldd_result)
    if(ldd_result EQUAL 0 AND xml_dependencies MATCHES "libcrypto\\.so\\.[0-9]+ => ([^ \n]+)")
      list(APPEND QOZEL_FRONT_LIBRARIES "${CMAKE_MATCH_1}")
    endif()
  endif()
endif()

# Puts QOZEL_FRONT_LIBRARIES first among the program `target`'s libraries.
function(qozel_load_first target)
  if(QOZEL_FRONT_LIBRARIES)
    target_link_options(${target} BEFORE PRIVATE "LINKER:--push-state,--no-as-needed"
                        ${QOZEL_FRONT_LIBRARIES} "LINKER:--pop-state")
  endif()
endfunction()
