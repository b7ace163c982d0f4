# Script run after a test program is linked: lists its cases and writes one CTest entry per test
# suite (all the suite's cases in one process), so a run pays a program's start-up and leak check
# once per suite rather than once per case.
#   -D TEST_EXECUTABLE=... -D WORKING_DIR=... -D CTEST_FILE=... -D TEST_SUFFIX=...
#   -D TEST_ENVIRONMENT=<variables, separated by '|'> [-D TEST_TIMEOUT=<seconds of each entry, 600>]
#   -D TEST_CORE_SHARES=<shares of a core each entry takes>
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIR}" TIMEOUT 60
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the cases of ${TEST_EXECUTABLE} failed (${rc}): ${err}")
endif()
if(NOT TEST_TIMEOUT)
  set(TEST_TIMEOUT 600)
endif()
set(properties "TIMEOUT ${TEST_TIMEOUT} RESOURCE_GROUPS cores:${TEST_CORE_SHARES}")
if(TEST_ENVIRONMENT)
  string(REPLACE "|" ";" environment "${TEST_ENVIRONMENT}")
  string(APPEND properties " ENVIRONMENT \"${environment}\"")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with '.', a type parameter may follow as a comment.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(name "${CMAKE_MATCH_1}${TEST_SUFFIX}")
    string(APPEND script "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${CMAKE_MATCH_1}.*]==])\n"
           "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] ${properties})\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
