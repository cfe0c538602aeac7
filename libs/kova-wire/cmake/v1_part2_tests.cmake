# Tests and the benchmark of the kova.v1 messages of the second half
# (displays, video, input, screen path, audio, clipboard, terminals, files,
# commands, chat, sync, targets, statistics). The schema itself is compiled
# with the rest of kova.v1 into kova-wire-v1 (cmake/v1.cmake).

if(NOT TARGET kova-wire-v1)
  return()
endif()

# libprotobuf's classes of the same schema, the reference for the
# differential test and the benchmark.
if(COMMAND kova_add_reference_proto AND NOT TARGET kova-wire-v1-ref AND (KOVA_TESTS OR KOVA_BENCH))
  file(GLOB _kova_v1_ref_protos CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/proto/kova/v1/*.proto)
  kova_add_reference_proto(kova-wire-v1-ref PROTOS ${_kova_v1_ref_protos})
endif()

set(_kova_v1_part2_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/v1/part2)
foreach(topic IN ITEMS display video input screen audio clipboard terminal files command chat targets stats value)
  kova_add_test(kova-wire-v1-part2-${topic}-test
    SOURCES ${_kova_v1_part2_tests}/${topic}_test.cpp
    DEPS kova-wire-v1)
endforeach()

if(TARGET kova-wire-v1-ref)
  kova_add_test(kova-wire-v1-part2-reference-test
    SOURCES ${_kova_v1_part2_tests}/reference_test.cpp
    DEPS kova-wire-v1 kova-wire-v1-ref)
  kova_add_bench(kova-wire-v1-bench
    SOURCES ${CMAKE_SOURCE_DIR}/bench/wire_bench.cpp
    DEPS kova-wire-v1 kova-wire-v1-ref)
endif()
