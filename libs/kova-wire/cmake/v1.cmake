# kova.v1: the session protocol schema (target kova-wire-v1), the tests of its
# first half, and a check that the kova-wire tool reads both envelopes.

if(NOT COMMAND kova_add_proto)
  message(STATUS "kova.v1 skipped: kova_add_proto is missing")
  return()
endif()

file(GLOB KOVA_V1_PROTOS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/proto/kova/v1/*.proto)
kova_add_proto(kova-wire-v1 PROTOS ${KOVA_V1_PROTOS})

foreach(part IN ITEMS enums common viewer_message host_message hello auth session)
  string(REPLACE "_" "-" name ${part})
  kova_add_test(kova-wire-v1-${name}-test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/v1/part1/${part}_test.cpp
    DEPS kova-wire-v1)
endforeach()

kova_add_fuzzer(v1_envelope
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/v1_envelope_fuzz.cpp
  DEPS kova-wire-v1)

# The tool is defined in tools/, which is read after libs/, so its check is
# added once the whole tree has been read.
function(_kova_v1_tool_tests)
  set(tool kova-wire-tool)
  if(NOT TARGET ${tool} OR NOT KOVA_TESTS)
    return()
  endif()
  # A viewer's hello: protocol_minor 1, app_version "1.0", PLATFORM_MACOS.
  add_test(NAME kova-wire-v1-tool-viewer-message
    COMMAND sh -c [=[printf '\012\011\010\001\022\0031.0\030\001' | "$0" kova.v1.ViewerMessage]=]
            $<TARGET_FILE:${tool}>)
  set_tests_properties(kova-wire-v1-tool-viewer-message PROPERTIES
    PASS_REGULAR_EXPRESSION "PLATFORM_MACOS")
  # The host's goodbye: CLOSE_REASON_IDLE, retry, read in the strict profile.
  add_test(NAME kova-wire-v1-tool-host-message
    COMMAND sh -c [=[printf '\302\001\004\010\007\030\001' | "$0" kova.v1.HostMessage --profile strict]=]
            $<TARGET_FILE:${tool}>)
  set_tests_properties(kova-wire-v1-tool-host-message PROPERTIES
    PASS_REGULAR_EXPRESSION "CLOSE_REASON_IDLE")
  # An OS login inside a viewer's reply: the password never shows.
  add_test(NAME kova-wire-v1-tool-redacts-password
    COMMAND sh -c [=[printf '\022\017\052\015\012\002al\022\007hunter2' | "$0" kova.v1.ViewerMessage]=]
            $<TARGET_FILE:${tool}>)
  set_tests_properties(kova-wire-v1-tool-redacts-password PROPERTIES
    PASS_REGULAR_EXPRESSION "redacted" FAIL_REGULAR_EXPRESSION "hunter2")
  # Re-encoding gives the same bytes back.
  add_test(NAME kova-wire-v1-tool-reencode
    COMMAND sh -c [=[printf '\302\001\004\010\007\030\001' | "$0" kova.v1.HostMessage --reencode | od -An -tx1]=]
            $<TARGET_FILE:${tool}>)
  set_tests_properties(kova-wire-v1-tool-reencode PROPERTIES
    PASS_REGULAR_EXPRESSION "c2 01 04 08 07 18 01")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _kova_v1_tool_tests)
