# Project-wide build helpers.

set(QM_WARNINGS -Wall -Wextra)

if(QM_SANITIZE OR QM_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# The fuzzers share the test tree: the product libraries carry libFuzzer's coverage, so one build
# serves the tests and the fuzzers (the fuzzer's own main comes with qm_fuzz).
set(QM_COVERAGE_OPTIONS "")
if(QM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QM_FUZZ needs clang (libFuzzer)")
  endif()
  set(QM_COVERAGE_OPTIONS -fsanitize=fuzzer-no-link)
endif()
# Test programs are compiled without optimisation: their own code is assertions and set-up, and at
# -O1 with the sanitizers they cost most of the build. What they test keeps the tree's flags.
set(QM_TEST_OPTIONS ${QM_WARNINGS} -O0)

# Adds every folder below <root> that has a CMakeLists.txt, in path order.
function(qm_add_components root)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt
       ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
  list(SORT lists)
  foreach(file IN LISTS lists)
    get_filename_component(dir ${file} DIRECTORY)
    # Fixture trees are data for tests, not components.
    if(dir STREQUAL "tests/support" OR dir MATCHES "/fixtures(/|$)")
      continue()
    endif()
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endforeach()
endfunction()

# qm_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose public headers live in <folder>/include.
function(qm_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${QM_WARNINGS} ${QM_COVERAGE_OPTIONS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The kernel's 32-bit tick count where the wrap runs start it: 16 ticks before it wraps.
set(QM_TICK_WRAP_START 4294967280)

# qm_test(<target> SOURCES ... [DEPS ...] [TICK_WRAP] [SANITIZER_OPTIONS <options>])
# A GoogleTest executable registered with CTest, one CTest entry per test case. TICK_WRAP registers
# every case a second time (suffix ".tick_wrap") with the tick count starting just before its wrap.
# SANITIZER_OPTIONS gives the program's cases their own ASAN_OPTIONS.
# Parameterised cases are named by their suite's name generator only: a printed parameter is often
# a byte dump of a struct holding pointers, which would change the test's name between builds.
function(qm_test target)
  cmake_parse_arguments(ARG "TICK_WRAP" "SANITIZER_OPTIONS" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${QM_TEST_OPTIONS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} qm_test_support GTest::gtest GTest::gmock)
  target_precompile_headers(${target} REUSE_FROM qm_test_support)
  set(properties TIMEOUT 120)
  if(ARG_SANITIZER_OPTIONS)
    # Replaces the ASAN_OPTIONS of the run for this program's tests only.
    list(APPEND properties ENVIRONMENT "ASAN_OPTIONS=${ARG_SANITIZER_OPTIONS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${properties})
  if(ARG_TICK_WRAP)
    gtest_discover_tests(${target} TEST_SUFFIX .tick_wrap DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES TIMEOUT 120 ENVIRONMENT QM_TICK_START=${QM_TICK_WRAP_START})
  endif()
endfunction()

# qm_bench(<target> SOURCES ... [DEPS ...])
function(qm_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# qm_fuzz(<target> SOURCES ... [DEPS ...])
# A libFuzzer entry point (clang builds with QM_FUZZ only); tools/fuzz.sh builds and runs them.
function(qm_fuzz target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${QM_WARNINGS} ${QM_COVERAGE_OPTIONS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY QM_FUZZ_TARGETS ${target})
endfunction()
