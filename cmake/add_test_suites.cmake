# Run at build time, after a test program links: lists its GoogleTest suites and
# writes one CTest test per suite, each running that suite's cases in one process.
#
#   cmake -D TEST_EXECUTABLE=... -D TEST_FILE=... -D TEST_WORKING_DIR=...
#         -D TEST_PROPERTIES=... -D DISCOVERY_TIMEOUT=... -P add_test_suites.cmake
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${listed}):\n${listing}\n${listing_errors}")
endif()

# A suite line is the suite's name and a dot, at the start of the line, perhaps
# followed by a comment naming its type parameter; case lines are indented.
string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\." suite_lines "${listing}")
set(script "")
set(count 0)
foreach(line IN LISTS suite_lines)
  string(STRIP "${line}" line)
  string(REGEX REPLACE "\\.$" "" suite "${line}")
  string(APPEND script
    "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] ${TEST_PROPERTIES})\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite")
endif()
file(WRITE "${TEST_FILE}" "${script}")
