# Compiler flags, sanitizers and helpers shared by every component.

find_program(KOVA_CCACHE ccache)
if(KOVA_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KOVA_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KOVA_CCACHE})
endif()

add_compile_options(-Wall -Wextra)

# g++ collects its own garbage from a heap of 128 MB on, and again each time
# the heap has doubled: a unity batch of Asio, coroutine and sanitizer code
# grows to a few GB, and its collections were about a twentieth of its compile
# time (-ftime-report). From KOVA_GGC_HEAP_MB on, a batch collects once or
# not at all, for about a quarter more memory at its peak (2.5 GB rather than
# 2 GB for the daemon library's first batch).
set(KOVA_GGC_HEAP_MB 1024 CACHE STRING "heap size (MB) at which g++ first collects its garbage (empty: g++'s own)")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND KOVA_GGC_HEAP_MB)
  math(EXPR _kova_ggc_kb "${KOVA_GGC_HEAP_MB} * 1024")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=${_kova_ggc_kb}>
                      $<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-expand=100>)
endif()

# Links with lld where it is installed: linking the sanitized test binaries
# with the default linker was about a seventh of a clean build, and lld does
# the same work several times faster. Without lld the default linker is used.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KOVA_HAVE_LLD)
if(KOVA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Debug sections are kept compressed, in the objects and in what links them:
# each sanitized test binary links most of the tree and was 140-270 MB, a
# clean test build near 10 GB, and a machine with little disk left ran out of
# it while linking. Compressed, a binary is about a third smaller; the
# sanitizers' symbolizers and gdb read the sections as before. Not under the
# thread checker: it symbolizes each report a suppression then drops (one at
# every daemon stop), and from compressed sections that took the stop from
# 1.8 s to 3 s, past the tests' stop bound on a loaded machine.
if(NOT KOVA_TSAN)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-gz KOVA_HAVE_GZ)
  check_linker_flag(CXX -Wl,--compress-debug-sections=zlib KOVA_HAVE_COMPRESSED_DEBUG_LINK)
  if(KOVA_HAVE_GZ)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX,C>:-gz>)
  endif()
  if(KOVA_HAVE_COMPRESSED_DEBUG_LINK)
    add_link_options(-Wl,--compress-debug-sections=zlib)
  endif()
endif()

# Under the sanitizers every check of UndefinedBehaviorSanitizer runs but two:
# the null check (a null access still stops the program with AddressSanitizer's
# report) and the alignment check. g++ emits both as one check before every
# access through a pointer or reference, which was a fifth to two fifths of the
# compile time of our code; with both off it emits none. The fuzz build keeps
# them on the decoders of outside input.
if(KOVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -fno-sanitize=null,alignment)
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

# kova_unity(<target> [BATCH n]): the target's sources compile in unity
# batches of at most n (KOVA_UNITY_BATCH unless named), one unity file each.
# Every file of a target pulls in the same runtime, Asio and message headers
# and instantiates the same coroutine and Asio templates: a batch does that
# once for all of its files, so fewer, larger batches cost less in all (two
# batches of a library's 28 files each took about a tenth less than four of
# 14), and the batches of a target are evened out (kova_unity_balance()), so
# that no batch is much larger, or slower, than its target needs. g++ takes
# each source inside a batch for an included header and warns when a type from
# its anonymous namespace lands in a coroutine frame or a member of a type with
# linkage; within a source file that is sound, so the warning is off for
# batched targets.
set(KOVA_UNITY_BATCH 32 CACHE STRING "most sources in one unity batch (a batch of 32 of our files peaks at about 3 GB in g++)")
function(kova_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH ${KOVA_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH}
                                             KOVA_UNITY_MOST ${ARG_BATCH})
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set_property(GLOBAL APPEND PROPERTY KOVA_UNITY_TARGETS ${target})
endfunction()

# The sources of a batched target that go into its unity files: C++ sources
# not left out of them.
function(_kova_unity_sources target out)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(srcs ${target} SOURCES)
  set(result "")
  foreach(s IN LISTS srcs)
    if(s MATCHES "\\.(cpp|cc|cxx)$" AND NOT s MATCHES "^\\$<")
      get_source_file_property(skip ${s} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT skip)
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} OUTPUT_VARIABLE abs)
        list(APPEND result ${abs})
      endif()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kova_unity_balance(): gives every batched target as few batches as its
# largest batch allows, all of about one size (41 sources at most 32 a batch
# make two of 21 rather than one of 32 and one of 9). Call once, after every
# target has all of its sources.
function(kova_unity_balance)
  get_property(targets GLOBAL PROPERTY KOVA_UNITY_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(mode ${t} UNITY_BUILD_MODE)
    if(mode STREQUAL "GROUP")
      continue()
    endif()
    get_target_property(most ${t} KOVA_UNITY_MOST)
    _kova_unity_sources(${t} srcs)
    list(LENGTH srcs n)
    if(n GREATER most)
      math(EXPR batches "(${n} + ${most} - 1) / ${most}")
      math(EXPR size "(${n} + ${batches} - 1) / ${batches}")
      set_target_properties(${t} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
    endif()
  endforeach()
endfunction()

# kova_unity_name_check(): a test that fails when two sources of one batched
# target declare the same file-private name (scripts/check_unity_names.py),
# so a clash that today sits in two different batches is caught before a new
# source moves it into one. Call once, after every target is defined.
function(kova_unity_name_check)
  if(NOT KOVA_TESTS)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(targets GLOBAL PROPERTY KOVA_UNITY_TARGETS)
  set(lines "")
  foreach(t IN LISTS targets)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    foreach(s IN LISTS srcs)
      if(s MATCHES "\\.(cpp|cc|cxx)$" AND NOT s MATCHES "^\\$<")
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} OUTPUT_VARIABLE abs)
        string(APPEND lines "${t}\t${abs}\n")
      endif()
    endforeach()
  endforeach()
  set(list_file ${CMAKE_BINARY_DIR}/unity-sources.txt)
  file(WRITE ${list_file}.new "${lines}")
  file(COPY_FILE ${list_file}.new ${list_file} ONLY_IF_DIFFERENT)
  add_test(NAME unity-private-names
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_unity_names.py ${list_file})
endfunction()

# kova_add_library(<name> SOURCES ... DEPS ...): a component library whose
# public headers live in include/. Its sources compile in unity batches
# (kova_unity()): every file of a component pulls in the same runtime,
# Asio and message headers and instantiates the same coroutine and Asio
# templates, and compiling them once per batch rather than once per file saves
# most of the build. Names private to a source file (anonymous namespaces,
# loggers) must therefore differ between the files of a library.
function(kova_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  kova_unity(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kova_test_code(<target>): compile options of code that only tests build:
# test sources, test doubles and fakes of outside peers. It is gtest macros,
# coroutine bodies and the templates of the fakes' frameworks: optimising it
# costs more compile time than it saves at run time, so Debug builds it at
# -O0. Test sources compile in unity batches too, like the
# libraries: at -O0 most of a batch's time is emitting the Asio, coroutine and
# GoogleTest templates every file of a test binary instantiates alike.
# Under the sanitizers test code is built like any oracle, without
# AddressSanitizer's and UndefinedBehaviorSanitizer's instrumentation and
# without debug information (instrumenting and describing every local of a
# coroutine body or a gtest macro was most of a test batch's compile time).
# It is still linked with both runtimes, so the code under test keeps every
# check of the build, and heap blocks a test allocates still get the
# runtime's redzones and quarantine; only a test's own stack and globals go
# without. (Inline functions and templates of the code under test that a test
# source instantiates may end up as the test's uninstrumented copy.)
set(KOVA_TEST_CODE_OPTIONS $<$<CONFIG:Debug>:-O0>)
if(KOVA_SANITIZE)
  list(APPEND KOVA_TEST_CODE_OPTIONS -fno-sanitize=address,undefined -g0)
endif()
#
# KOVA_TEST_DATA names the folder of published test vectors in this
# repository (tests/data); tests read them from there and nowhere else.
function(kova_test_code target)
  target_compile_options(${target} PRIVATE ${KOVA_TEST_CODE_OPTIONS})
  target_compile_definitions(${target} PRIVATE KOVA_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  kova_unity(${target})
endfunction()

# GoogleTest's headers, precompiled once for every test binary that needs no
# more: a precompiled header per binary cost more than it saved in a binary of
# a few files.
function(_kova_test_pch)
  kova_add_test_pch(kova-test-pch)
endfunction()

# kova_add_test_pch(<name> [HEADERS header...] [DEPS target...]): a precompiled
# header of GoogleTest's headers and HEADERS, for the test binaries that name
# it (kova_add_test's PCH_FROM). It is built by an executable of its own, of
# one empty file, compiled like the test binaries (DEPS give the include
# folders, definitions and options of what the headers come from), so that a
# binary that reuses it waits on that header alone rather than on another test
# binary. A binary whose options differ from it still builds: the compiler
# then reads the headers themselves (-Winvalid-pch says so).
function(kova_add_test_pch name)
  if(NOT KOVA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Generated by cmake/KovaBuild.cmake. Do not edit.\n")
  add_executable(${name} EXCLUDE_FROM_ALL ${src})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  kova_test_code(${name})
  set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARG_HEADERS})
endfunction()

# kova_gtest_register(<target> [SHARD_SIZE n] [CASE_TIMEOUT s] [ALONE filter...]
#                     [LABELS label...] [PROPERTIES key value...]): registers a
# GoogleTest binary with CTest. Its cases are listed by the build, right after
# the binary is linked (alongside the build's other jobs; CTest lists them
# again only for a binary newer than its list: one by one as CTest starts, the
# lists of every binary of a fresh build took about twenty seconds), and they
# run in GoogleTest shards of about SHARD_SIZE cases (default 10), one process per
# shard (see KovaGTestShards.cmake). Cases matching an ALONE filter (such as
# "Suite.*") run in a process each. CASE_TIMEOUT bounds each case: a shard gets
# it times its number of cases. LABELS and PROPERTIES apply to every entry.
set(KOVA_GTEST_SHARDS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KovaGTestShards.cmake)
set(KOVA_GTEST_LIST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KovaGTestList.cmake)
function(kova_gtest_register target)
  cmake_parse_arguments(ARG "" "SHARD_SIZE;CASE_TIMEOUT" "ALONE;LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_SHARD_SIZE)
    set(ARG_SHARD_SIZE 10)
  endif()
  string(REPLACE ";" ":" alone "${ARG_ALONE}")
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GENERATE OUTPUT ${base}_ctest.cmake CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  include([==[${KOVA_GTEST_SHARDS_SCRIPT}]==])
  kova_gtest_shards(
    TARGET [==[${target}]==]
    EXECUTABLE [==[$<TARGET_FILE:${target}>]==]
    WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]
    SHARD_SIZE ${ARG_SHARD_SIZE}
    LIST_TIMEOUT 60
    CACHE [==[${base}_cases.txt]==]
    CASE_TIMEOUT [==[${ARG_CASE_TIMEOUT}]==]
    ALONE [==[${alone}]==]
    LABELS [==[${ARG_LABELS}]==]
    PROPERTIES [==[${ARG_PROPERTIES}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_ctest.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${target}> -DWORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -DCACHE=${base}_cases.txt -P ${KOVA_GTEST_LIST_SCRIPT}
    VERBATIM)
endfunction()

# kova_add_test(<name> SOURCES ... DEPS ... [INCLUDES dir...] [PCH header...]
#               [PCH_FROM target] [LABELS label...] [ALONE filter...]): one
# GoogleTest binary per library (or folder of one), registered with
# kova_gtest_register() (LABELS and ALONE are its). GoogleTest's headers are
# precompiled once for every binary; a binary that names PCH headers (such as
# Asio's) gets its own precompiled header with them, and one that names
# PCH_FROM reuses the header of a kova_add_test_pch() target shared by
# binaries alike (such as the app's, on Qt). INCLUDES are folders of the test sources
# (fakes, fixtures); DEFINITIONS are compile definitions; NEEDS are targets
# (tools the tests start) built before the tests.
function(kova_add_test name)
  if(NOT KOVA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PCH_FROM" "SOURCES;DEPS;INCLUDES;DEFINITIONS;NEEDS;PCH;LABELS;ALONE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  if(ARG_NEEDS)
    add_dependencies(${name} ${ARG_NEEDS})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  kova_test_code(${name})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
  elseif(ARG_PCH_FROM)
    target_precompile_headers(${name} REUSE_FROM ${ARG_PCH_FROM})
  else()
    if(NOT TARGET kova-test-pch)
      _kova_test_pch()
    endif()
    target_precompile_headers(${name} REUSE_FROM kova-test-pch)
  endif()
  # End-to-end tests start the programs and wait on them: they are the
  # longest entries of the suite. Without the times of an earlier run (a fresh
  # build) CTest starts entries in the order they are defined, which left them
  # to the end of the run; they start first.
  set(props "")
  if("e2e" IN_LIST ARG_LABELS)
    set(props PROPERTIES COST 100)
  endif()
  kova_gtest_register(${name} LABELS ${ARG_LABELS} ALONE ${ARG_ALONE} ${props})
endfunction()

# kova_add_bench(<name> SOURCES ... DEPS ... [INCLUDES dir...])
function(kova_add_bench name)
  if(NOT KOVA_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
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

