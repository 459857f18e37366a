# velk_module(NAME SOURCES ... DEPS ...)
#   A static library velk_<NAME> from the sources; headers are included as "<module>/<file>.hpp"
#   from src/. DEPS are other targets (velk_json, PkgConfig::SODIUM, ...).
function(velk_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velk_${name} STATIC ${M_SOURCES})
  target_include_directories(velk_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velk_${name} PUBLIC ${M_DEPS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VELK_APP_LIBS_PROP velk_${name})
endfunction()

# velk_test(NAME SOURCES ... DEPS ...)
#   One GoogleTest binary per module, registered with ctest as one test. Tests find their
#   fixtures through VELK_TESTDATA (the module's testdata/ folder) and the built program
#   through VELK_BINARY.
function(velk_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    VELK_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    VELK_BINARY="${CMAKE_BINARY_DIR}/velk"
    VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/cmake/run-isolated $<TARGET_FILE:${name}_test>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# velk_benchmark(NAME SOURCES ... DEPS ...): a Google Benchmark binary, built but not run by ctest.
function(velk_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${B_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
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
