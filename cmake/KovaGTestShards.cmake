# Registers a GoogleTest binary's cases with CTest when CTest runs (included
# from the CTest file that kova_gtest_register() in KovaBuild.cmake writes).
#
# By default the cases run in shards: ceil(cases / SHARD_SIZE) CTest entries
# named "<binary>/shard-<i>-of-<n>", each one process running GoogleTest's
# shard i of n (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX). A process per case
# costs more than most cases do under the sanitizers. A failing shard's output
# ends with GoogleTest's list of the failed cases; a shard that crashes or
# times out shows the "[ RUN      ]" line of the case it was in last.
#
# Cases matching an ALONE filter (GoogleTest's filter syntax) are left out of
# the shards and get an entry, and a process, each.
#
# With KOVA_TEST_CASES=1 in the environment of ctest, every case is an entry of
# its own named "Suite.Case", as while working on one:
#   KOVA_TEST_CASES=1 ctest --test-dir build/asan -R QuicLink

function(_kova_gtest_list exe workdir timeout cache)
  if(EXISTS "${cache}" AND "${cache}" IS_NEWER_THAN "${exe}")
    return()
  endif()
  execute_process(
    COMMAND "${exe}" --gtest_list_tests
    WORKING_DIRECTORY "${workdir}"
    TIMEOUT ${timeout}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the cases of ${exe} failed (${result}):\n${output}\n${error}")
  endif()
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(cases "")
  set(suite "")
  foreach(line IN LISTS lines)
    # "  # GetParam() = ..." and "  # TypeParam = ..." are comments
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^  ([^ ]+)$")
      string(APPEND cases "${suite}${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^([^ ]+\\.)$")
      set(suite "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(WRITE "${cache}" "${cases}")
endfunction()

# Whether `name` matches one of the GoogleTest-style patterns in `filters`
# ('*' any text, '?' one character, ':' between patterns).
function(_kova_gtest_matches name filters out)
  set(${out} FALSE PARENT_SCOPE)
  string(REPLACE ":" ";" patterns "${filters}")
  foreach(pattern IN LISTS patterns)
    string(REPLACE "." "\\." regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    if(name MATCHES "^${regex}$")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# kova_gtest_shards(TARGET EXECUTABLE WORKING_DIR SHARD_SIZE LIST_TIMEOUT
#                   CACHE [CASE_TIMEOUT s] [ALONE filters] [LABELS labels]
#                   [PROPERTIES k v ...])
function(kova_gtest_shards)
  cmake_parse_arguments(ARG "" "TARGET;EXECUTABLE;WORKING_DIR;SHARD_SIZE;LIST_TIMEOUT;CACHE;CASE_TIMEOUT;ALONE;LABELS"
                        "PROPERTIES" ${ARGN})
  _kova_gtest_list("${ARG_EXECUTABLE}" "${ARG_WORKING_DIR}" ${ARG_LIST_TIMEOUT} "${ARG_CACHE}")
  file(STRINGS "${ARG_CACHE}" all)

  set(alone "")
  set(sharded 0)
  foreach(name IN LISTS all)
    if(name MATCHES "(^|\\.|/)DISABLED_")
      continue()
    endif()
    set(is_alone FALSE)
    if(ARG_ALONE)
      _kova_gtest_matches("${name}" "${ARG_ALONE}" is_alone)
    endif()
    if(is_alone OR "$ENV{KOVA_TEST_CASES}")
      list(APPEND alone "${name}")
    else()
      math(EXPR sharded "${sharded} + 1")
    endif()
  endforeach()

  foreach(name IN LISTS alone)
    add_test("${name}" "${ARG_EXECUTABLE}" "--gtest_filter=${name}")
    set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${ARG_WORKING_DIR}" LABELS "${ARG_LABELS}"
                         ${ARG_PROPERTIES})
    if(ARG_CASE_TIMEOUT)
      set_tests_properties("${name}" PROPERTIES TIMEOUT ${ARG_CASE_TIMEOUT})
    endif()
  endforeach()

  if(sharded EQUAL 0)
    return()
  endif()
  math(EXPR shards "(${sharded} + ${ARG_SHARD_SIZE} - 1) / ${ARG_SHARD_SIZE}")
  set(filter "")
  if(ARG_ALONE)
    set(filter "--gtest_filter=-${ARG_ALONE}")
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(test "${ARG_TARGET}/shard-${number}-of-${shards}")
    add_test("${test}" "${ARG_EXECUTABLE}" ${filter})
    set_tests_properties("${test}" PROPERTIES
      WORKING_DIRECTORY "${ARG_WORKING_DIR}"
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}"
      LABELS "${ARG_LABELS}"
      ${ARG_PROPERTIES})
    if(ARG_CASE_TIMEOUT)
      # GoogleTest deals the cases out one by one: no shard has more than this
      math(EXPR most "(${sharded} + ${shards} - 1) / ${shards}")
      math(EXPR timeout "${ARG_CASE_TIMEOUT} * ${most}")
      set_tests_properties("${test}" PROPERTIES TIMEOUT ${timeout})
    endif()
  endforeach()
endfunction()
