# Project-wide build helpers.

set(QM_WARNINGS -Wall -Wextra)

# The compiler cache, with the settings it needs in every tree however the build is started (a script,
# a plain `cmake --build`, ninja): paths under the source folder hashed relative to it and the build
# folder left out, so clones share objects (cmake/compiler_launcher.sh makes relative what ccache
# does not); a precompiled header stood for by its .sum file (qm_pch_cache_settings), and taken as it
# is (it defines nothing that differs, and holds no time macros).
find_program(QM_CCACHE ccache)
if(QM_CCACHE)
  set(QM_CCACHE_LAUNCHER sh ${CMAKE_CURRENT_LIST_DIR}/compiler_launcher.sh env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime CCACHE_PCH_EXTSUM=1 ${QM_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${QM_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QM_CCACHE_LAUNCHER})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Without it gcc reads the precompiled header itself and ccache cannot see it: it would compile
    # every source again.
    add_compile_options(-fpch-preprocess)
  endif()
endif()

if(QM_TSAN AND (QM_SANITIZE OR QM_FUZZ))
  message(FATAL_ERROR "QM_TSAN excludes QM_SANITIZE and QM_FUZZ (ThreadSanitizer runs alone)")
endif()
if(QM_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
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
# The compiler cache and a target that makes a precompiled header: the header is made in each tree,
# never taken from the cache, and the objects built with it are shared between clones through the
# hash of what it is made of (cmake/pch_compile.sh).
function(qm_pch_cache_settings target)
  if(NOT QM_CCACHE)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
                        "sh;${CMAKE_SOURCE_DIR}/cmake/pch_compile.sh;${CMAKE_SOURCE_DIR};${QM_CCACHE_LAUNCHER}")
endfunction()
# The standard headers most product sources include, parsed once for every product library
# (qm_library reuses this header): parsing them took over half of each source's compile time.
if(NOT TARGET qm_product_pch)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/product_pch.cpp CONTENT "")
  add_library(qm_product_pch OBJECT ${CMAKE_BINARY_DIR}/pch/product_pch.cpp)
  target_compile_options(qm_product_pch PRIVATE ${QM_WARNINGS} ${QM_COVERAGE_OPTIONS})
  target_precompile_headers(qm_product_pch PRIVATE <algorithm> <array> <atomic> <cerrno> <cmath> <cstddef>
                            <cstdint> <cstdio> <cstring> <functional> <iterator> <map> <memory> <optional> <span>
                            <string> <string_view> <vector>)
  qm_pch_cache_settings(qm_product_pch)
endif()
# Unity builds (cmake/unity.cmake): a target's sources are compiled in merged batches.
include(${CMAKE_CURRENT_LIST_DIR}/unity.cmake)
set(QM_UNITY OFF CACHE BOOL "Compile each product library's and test program's sources in merged batches")
set(QM_UNITY_BATCH 8 CACHE STRING "Sources per merged batch")

# Targets compiled a source at a time: the end-to-end tests and the web server's sources define the
# same file-local names; the Modbus slave's objects reach the register table each program links for
# itself, so a program without one must take only the objects it uses.
set(QM_UNITY_APART test_app qm_core_web test_core_web_api qm_core_modbus_slave)
function(_qm_unity target)
  if(QM_UNITY AND NOT target IN_LIST QM_UNITY_APART)
    qm_unity_merge(${target} ${QM_UNITY_BATCH})
  endif()
endfunction()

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
    target_precompile_headers(${target} REUSE_FROM qm_product_pch)
    _qm_unity(${target})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The kernel's 32-bit tick count where the wrap runs start it: 16 ticks before it wraps.
set(QM_TICK_WRAP_START 4294967280)

# CTest runs entries side by side by the share of a core they use: tools/test.sh gives it this many
# shares of each core (a resource file, "cores"). An entry that computes takes a whole core; one that
# mostly waits on a running instrument or a peer (qm_test WAITS) takes one share, so several such
# waits overlap on one core. A plain `ctest -j N` (no resource file) ignores the shares.
set(QM_SHARES_PER_CORE 3 CACHE STRING "Shares of a core in the test run's resource file")

# Every entry made with add_test in the calling directory takes a whole core.
function(qm_plain_tests_use_a_core)
  get_property(tests DIRECTORY PROPERTY TESTS)
  set_tests_properties(${tests} PROPERTIES RESOURCE_GROUPS "cores:${QM_SHARES_PER_CORE}")
endfunction()

# qm_test_paths(<target> NAME=path ...)
# Files a test program or test library reaches by path: the instrument, helper tools, peer scripts,
# fixtures. Each NAME becomes a macro that reads its path at run time (testsupport/build_paths.h)
# from a table generated for each test program, with the paths of the program and of the test
# libraries it links. Compile definitions holding absolute paths would differ in every clone and
# keep the compiler cache from sharing the program's objects; the table is one small object. A test
# library's names reach the programs that link it.
function(qm_test_paths target)
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "EXECUTABLE")
    set(scope PRIVATE)
  endif()
  foreach(entry IN LISTS ARGN)
    string(REGEX REPLACE "=.*" "" name "${entry}")
    target_compile_definitions(${target} ${scope} "${name}=::testsupport::buildPath(\"${name}\")")
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY QM_TEST_PATHS ${ARGN})
endfunction()

# The paths of <target> and of every target it links, in <out>; _qm_paths_seen holds the targets
# already walked.
function(_qm_gather_test_paths target out)
  set(paths "")
  list(APPEND _qm_paths_seen ${target})
  get_target_property(own ${target} QM_TEST_PATHS)
  if(own)
    list(APPEND paths ${own})
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(NOT imported)
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${target} ${property})
      foreach(link IN LISTS links)
        if(TARGET ${link} AND NOT link IN_LIST _qm_paths_seen)
          _qm_gather_test_paths(${link} linked)
          list(APPEND paths ${linked})
        endif()
      endforeach()
    endforeach()
  endif()
  set(${out} ${paths} PARENT_SCOPE)
  set(_qm_paths_seen ${_qm_paths_seen} PARENT_SCOPE)
endfunction()

# Runs at the end of the program's folder, once its paths and its libraries' were given.
function(_qm_test_path_table target)
  set(_qm_paths_seen "")
  _qm_gather_test_paths(${target} paths)
  list(REMOVE_DUPLICATES paths)
  if(NOT paths)
    return()
  endif()
  set(names "")
  set(table "")
  foreach(entry IN LISTS paths)
    string(REGEX REPLACE "=.*" "" name "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    if(name IN_LIST names)
      message(FATAL_ERROR "${target}: two paths named ${name}")
    endif()
    list(APPEND names ${name})
    string(APPEND table "    {\"${name}\", \"${path}\"},\n")
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
  file(GENERATE OUTPUT ${source} CONTENT "// Generated by qm_test_paths: the files ${target} reaches by path.
#include \"testsupport/build_paths.h\"

namespace testsupport {
namespace {
constexpr BuildPath kTable[] = {
${table}};
}  // namespace
const std::span<const BuildPath> kBuildPaths{kTable};
}  // namespace testsupport
")
  # Kept out of the merged batches and the precompiled header: it is the one object that differs
  # between clones.
  set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${source})
endfunction()

# qm_test(<target> SOURCES ... [DEPS ...] [TICK_WRAP] [WAITS] [SANITIZER_OPTIONS <options>] [TIMEOUT <seconds>])
# A GoogleTest executable registered with CTest, one CTest entry per test suite (its cases run in one
# process). TICK_WRAP registers every suite a second time (suffix ".tick_wrap") with the tick count
# starting just before its wrap. WAITS: the suites mostly wait (one share of a core, see above).
# SANITIZER_OPTIONS gives the program's cases their own ASAN_OPTIONS. TIMEOUT replaces the 600 s that
# each suite's entry is given by default.
function(qm_test target)
  cmake_parse_arguments(ARG "TICK_WRAP;WAITS" "SANITIZER_OPTIONS;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${QM_TEST_OPTIONS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} qm_test_support GTest::gtest GTest::gmock)
  target_precompile_headers(${target} REUSE_FROM qm_test_support)
  _qm_unity(${target})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _qm_test_path_table [[${target}]])")
  set(environment "")
  if(ARG_SANITIZER_OPTIONS)
    # Replaces the ASAN_OPTIONS of the run for this program's tests only.
    list(APPEND environment "ASAN_OPTIONS=${ARG_SANITIZER_OPTIONS}")
  endif()
  set(shares ${QM_SHARES_PER_CORE})
  if(ARG_WAITS)
    set(shares 1)
  endif()
  _qm_register_suites(${target} "" "${environment}" "${ARG_TIMEOUT}" ${shares})
  if(ARG_TICK_WRAP)
    _qm_register_suites(${target} .tick_wrap "${environment};QM_TICK_START=${QM_TICK_WRAP_START}" "${ARG_TIMEOUT}"
                        ${shares})
  endif()
endfunction()

# Lists the program's suites after each link (tools: cmake/gtest_suites.cmake) and has CTest include
# the entries written then.
function(_qm_register_suites target suffix environment timeout shares)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}${suffix}_suites.cmake)
  set(timeout_option "")
  if(timeout)
    set(timeout_option "-DTEST_TIMEOUT=${timeout}")
  endif()
  list(FILTER environment EXCLUDE REGEX "^$")
  list(JOIN environment "|" environment)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -D CTEST_FILE=${ctest_file} -D TEST_SUFFIX=${suffix} "-D TEST_ENVIRONMENT=${environment}"
            -D TEST_CORE_SHARES=${shares}
            ${timeout_option}
            -P ${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${ctest_file} VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}${suffix}_include.cmake)
  file(WRITE ${include_file} "if(EXISTS [==[${ctest_file}]==])\n  include([==[${ctest_file}]==])\nelse()\n"
       "  add_test([==[${target}${suffix}_NOT_BUILT]==] [==[${target}${suffix}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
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
