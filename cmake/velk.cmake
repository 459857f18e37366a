# velk_module(NAME SOURCES ... DEPS ...)
#   A static library velk_<NAME> from the sources; headers are included as "<module>/<file>.hpp"
#   from src/. DEPS are other targets (velk_json, PkgConfig::SODIUM, ...).
function(velk_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velk_${name} STATIC ${M_SOURCES})
  target_include_directories(velk_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velk_${name} PUBLIC ${M_DEPS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VELK_APP_LIBS_PROP velk_${name})
  # One section per function, so the program's reach link (velk_reach) can tell which functions
  # the program never calls.
  if(VELK_REACH)
    target_compile_options(velk_${name} PRIVATE -ffunction-sections)
  endif()
endfunction()

# velk_test(NAME SOURCES ... DEPS ...)
#   One GoogleTest binary per module, registered with ctest as one test. Tests find their
#   fixtures through VELK_TESTDATA (the module's testdata/ folder) and the tests' program
#   (velk-testing, with the test hooks) through VELK_BINARY; VELK_PRODUCT_BINARY is the program
#   users run (velk). Test code outside the product (tests/testkit, tests/process) is on the
#   include path of test targets only ("testkit/cloud_stub.hpp", "process/program_harness.hpp").
#   SHARDS n splits a long binary into n ctest entries (GoogleTest's own sharding), so its tests
#   run side by side and each entry keeps well inside the time limit.
#   A test-support header (a stub, a fixture, a harness) is named among the SOURCES of the test
#   whose module it sits in: scripts/check-test-headers keeps every header a test names, whatever
#   its name, out of the product.
set(VELK_TEST_LIBRARIES GTest::gtest GTest::gmock GTest::gtest_main)
function(velk_test name)
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  # The test kind of the build values (test hooks on) goes in ahead of the libraries.
  add_executable(${name}_test ${T_SOURCES} $<$<TARGET_EXISTS:velk_build_values_test>:$<TARGET_OBJECTS:velk_build_values_test>>
                 $<$<TARGET_EXISTS:velk_test_tasks_end>:$<TARGET_OBJECTS:velk_test_tasks_end>>)
  velk_note_test_headers(${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} $<$<TARGET_EXISTS:velk_util>:velk_util> ${VELK_TEST_LIBRARIES})
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_test PRIVATE
    VELK_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    VELK_BINARY="${CMAKE_BINARY_DIR}/velk-testing"
    VELK_PRODUCT_BINARY="${CMAKE_BINARY_DIR}/velk"
    VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(entries ${name})
  if(T_SHARDS)
    set(entries)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      list(APPEND entries ${name}_${i})
    endforeach()
  endif()
  set(index 0)
  foreach(entry ${entries})
    add_test(NAME ${entry} COMMAND ${CMAKE_SOURCE_DIR}/cmake/run-isolated $<TARGET_FILE:${name}_test>)
    if(T_SHARDS)
      set_tests_properties(${entry} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
    endif()
    velk_test_timeout(${entry} 600)
    if(T_LABELS)
      set_tests_properties(${entry} PROPERTIES LABELS "${T_LABELS}")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# velk_test_timeout(ENTRY SECONDS): ctest's limit for one test entry, and run-isolated's limit
# for its binary 30 s under it, so a test that runs long but within its own limit is never ended
# as a hang.
function(velk_test_timeout entry seconds)
  math(EXPR inner "${seconds} - 30")
  set_tests_properties(${entry} PROPERTIES TIMEOUT ${seconds})
  set_property(TEST ${entry} APPEND PROPERTY ENVIRONMENT "VELK_TEST_LIMIT=${inner}")
endfunction()

# velk_benchmark(NAME SOURCES ... DEPS ...): a Google Benchmark binary, built but not run by ctest.
function(velk_benchmark name)
  if(NOT VELK_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${B_SOURCES})
  velk_note_test_headers(${B_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name}_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endfunction()

# velk_note_test_headers(sources...): the headers among a test target's own sources, as absolute
# paths, for the list the build writes (velk_write_test_lists).
function(velk_note_test_headers)
  foreach(source ${ARGN})
    if(source MATCHES "\\.(h|hpp|inc)$")
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      set_property(GLOBAL APPEND PROPERTY VELK_TEST_HEADERS ${path})
    endif()
  endforeach()
endfunction()

# velk_write_test_lists(): after every folder is read, the lists scripts/check-test-headers reads:
# product_targets.txt (the program, its helpers and every module library), test_only_headers.txt
# (the headers the test targets name) and test_only_libraries.txt (the library files the test
# targets link by themselves).
function(velk_write_test_lists)
  get_property(products GLOBAL PROPERTY VELK_APP_LIBS_PROP)
  list(APPEND products ${ARGN})
  list(JOIN products "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/product_targets.txt CONTENT "${text}\n")
  get_property(headers GLOBAL PROPERTY VELK_TEST_HEADERS)
  list(REMOVE_DUPLICATES headers)
  list(SORT headers)
  list(JOIN headers "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test_only_headers.txt CONTENT "${text}\n")
  set(files)
  foreach(library ${VELK_TEST_LIBRARIES} benchmark::benchmark benchmark::benchmark_main)
    if(TARGET ${library})
      list(APPEND files "$<TARGET_FILE:${library}>")
    endif()
  endforeach()
  list(JOIN files "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test_only_libraries.txt CONTENT "${text}\n")
endfunction()

# velk_link_existing(TARGET module...): links velk_<module> for each module that exists once every
# folder has been read. Used by layers that reach many modules, built up issue by issue.
function(velk_link_existing target)
  foreach(m ${ARGN})
    if(TARGET velk_${m})
      target_link_libraries(${target} PUBLIC velk_${m})
    endif()
  endforeach()
endfunction()

# velk_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target for a parser of outside input.
#   SOURCES define LLVMFuzzerTestOneInput(const uint8_t*, size_t) (plus any sources it needs);
#   the corpus lives in the repository under <module>/fuzz/<NAME>/ (one input per file).
#   - In the fuzzing build (VELK_FUZZ, clang) it is the fuzzer fuzz_<NAME>; `make test-fuzz` runs
#     every one of them briefly over its corpus (scripts/run-fuzzers).
#   - In every other build it is fuzz_<NAME>_replay, a ctest test that runs each corpus input
#     once, so the corpus stays a regression suite (under the sanitizers too).
function(velk_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  velk_note_test_headers(${F_SOURCES})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  if(VELK_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY VELK_FUZZERS "$<TARGET_FILE:fuzz_${name}>\t${corpus}")
    set_property(GLOBAL APPEND PROPERTY VELK_FUZZER_TARGETS fuzz_${name})
  else()
    add_executable(fuzz_${name}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay.cpp)
    target_link_libraries(fuzz_${name}_replay PRIVATE ${F_DEPS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
    target_include_directories(fuzz_${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/src)
    add_test(NAME fuzz_${name} COMMAND fuzz_${name}_replay ${corpus})
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()

# After every folder is read: the list of fuzzers and their corpora for scripts/run-fuzzers, and
# one target that builds them all.
function(velk_fuzzer_manifest)
  get_property(entries GLOBAL PROPERTY VELK_FUZZERS)
  get_property(targets GLOBAL PROPERTY VELK_FUZZER_TARGETS)
  if(NOT targets)
    return()
  endif()
  list(JOIN entries "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${text}\n")
  add_custom_target(velk_fuzzers DEPENDS ${targets})
endfunction()
