# Compact binary encoding: the column primitives, the schema layer, and the
# record codecs of the grants file and the broker link.
set(KOVA_WIRE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(kova-wire-compact STATIC
  ${KOVA_WIRE_DIR}/src/compact/columns.cpp
  ${KOVA_WIRE_DIR}/src/compact/grant_record.cpp
  ${KOVA_WIRE_DIR}/src/compact/broker.cpp
)
target_include_directories(kova-wire-compact PUBLIC ${KOVA_WIRE_DIR}/include)
target_link_libraries(kova-wire-compact PUBLIC kova-rt)

kova_add_test(kova-wire-compact-tests
  SOURCES
    ${KOVA_WIRE_DIR}/tests/compact/columns_test.cpp
    ${KOVA_WIRE_DIR}/tests/compact/codec_test.cpp
    ${KOVA_WIRE_DIR}/tests/compact/records_test.cpp
  DEPS kova-wire-compact
)

kova_add_bench(kova-wire-compact-bench
  SOURCES ${CMAKE_SOURCE_DIR}/bench/compact_bench.cpp
  DEPS kova-wire-compact
)

kova_add_fuzzer(compact_decode
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/compact_decode_fuzz.cpp
  DEPS kova-wire-compact
)
