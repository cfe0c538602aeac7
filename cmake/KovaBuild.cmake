# Compiler flags, sanitizers and helpers shared by every component.

find_program(KOVA_CCACHE ccache)
if(KOVA_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KOVA_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KOVA_CCACHE})
endif()

add_compile_options(-Wall -Wextra)

if(KOVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KOVA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KOVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KOVA_FUZZ needs clang")
  endif()
  # clang 14 cannot emit coroutine frames with the function-type check on
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kova_add_library(<name> SOURCES ... DEPS ...): a component library whose
# public headers live in include/.
function(kova_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kova_add_test(<name> SOURCES ... DEPS ...): a GoogleTest binary registered
# with CTest, one CTest entry per test case.
function(kova_add_test name)
  if(NOT KOVA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KOVA_TESTDATA=${KOVA_TESTDATA}")
endfunction()

# kova_add_bench(<name> SOURCES ... DEPS ...)
function(kova_add_bench name)
  if(NOT KOVA_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
endfunction()

# kova_add_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer target; its seed
# corpus is fuzz/corpus/<name>.
function(kova_add_fuzzer name)
  if(NOT KOVA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(kova-fuzzers ${name})
endfunction()

if(KOVA_FUZZ)
  add_custom_target(kova-fuzzers)
endif()

set(KOVA_TESTDATA "$ENV{KOVA_TESTDATA}")
if(NOT KOVA_TESTDATA)
  get_filename_component(KOVA_TESTDATA "${CMAKE_SOURCE_DIR}/../shared/testdata" ABSOLUTE)
endif()
