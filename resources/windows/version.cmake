# Writes helper.rc from helper.rc.in with the version `git describe` gives.
# Runs on every build; configure_file leaves the output untouched when the
# text is the same, so the resource is recompiled only after a new commit,
# a new tag or a change to the tree's dirty state.
# Input: SOURCE_DIR, TEMPLATE, MANIFEST, OUTPUT.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND git describe --tags --always --dirty
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE failed
                OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(failed OR describe STREQUAL "")
  set(describe "unknown")  # not a git checkout
endif()
# Only characters that need no quoting inside a resource string.
string(REGEX REPLACE "[^A-Za-z0-9._+-]" "_" HELPER_DESCRIBE "${describe}")

# The numeric version comes from a tag of the form [v]A[.B[.C]]; the commits
# since that tag are the fourth number. Without such a tag: 0.0.0.0.
set(numbers 0 0 0 0)
execute_process(COMMAND git describe --tags --long
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE failed
                OUTPUT_VARIABLE long OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT failed AND long MATCHES "^v?([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?-([0-9]+)-g[0-9a-f]+$")
  set(numbers)
  foreach(group 1 3 5 6)
    set(n "${CMAKE_MATCH_${group}}")
    if(n STREQUAL "")
      set(n 0)
    endif()
    list(APPEND numbers ${n})
  endforeach()
  foreach(n IN LISTS numbers)
    if(n GREATER 65535)  # each part is a 16-bit field
      set(numbers 0 0 0 0)
      break()
    endif()
  endforeach()
endif()
list(JOIN numbers "," HELPER_VERSION_COMMAS)
list(JOIN numbers "." HELPER_VERSION_DOTS)
set(HELPER_MANIFEST ${MANIFEST})
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
