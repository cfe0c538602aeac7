# kova.local.v1: the local API schema (target kova-wire-local-v1) and the
# message layer that the daemon and the app share on top of it (target
# kova-local-api-wire): framing, the frame check, errors, operation digests,
# hello negotiation, approval decisions, chat text and settings limits.

if(NOT COMMAND kova_add_proto OR NOT TARGET kova-wire-v1)
  message(STATUS "kova.local.v1 skipped: the generator or kova-wire-v1 is missing")
  return()
endif()

find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)

kova_add_proto(kova-wire-local-v1
  PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/proto/kova/local/v1/local.proto
  DEPS kova-wire-v1)

kova_add_library(kova-local-api-wire
  SOURCES
    src/local/approval.cpp
    src/local/chat.cpp
    src/local/errors.cpp
    src/local/frame.cpp
    src/local/frame_check.cpp
    src/local/hello.cpp
    src/local/operation_digest.cpp
    src/local/settings_patch.cpp
  DEPS kova-wire-local-v1 kova-rt
  PRIVATE_DEPS OpenSSL::Crypto)

kova_add_test(kova-local-api-wire-test
  SOURCES
    tests/local/approval_test.cpp
    tests/local/chat_test.cpp
    tests/local/errors_test.cpp
    tests/local/frame_check_test.cpp
    tests/local/frame_test.cpp
    tests/local/hello_test.cpp
    tests/local/operation_digest_test.cpp
    tests/local/schema_test.cpp
    tests/local/settings_patch_test.cpp
  DEPS kova-local-api-wire)

kova_add_fuzzer(local_frame
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/local_frame_fuzz.cpp
  DEPS kova-local-api-wire)
