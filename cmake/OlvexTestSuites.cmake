# One CTest test per GoogleTest test suite: `Suite` runs `exe
# --gtest_filter=Suite.*`. A sanitizer test process spends about a third of a
# second starting and checking for leaks at exit, which one process per test
# case paid over a thousand times; a suite shares one process, as a developer
# running the binary does, and ctest still runs the suites in parallel.
#
# The suites are listed when ctest starts (the executable may not exist at
# configure time) and the list is cached until the executable changes.
#
# tests/test_costs.txt gives the seconds each long test took (name and
# seconds a line, from `scripts/slowest_tests.py --costs`): ctest starts the
# tests of highest COST first, so that a clean build's first run on two
# cores does not end with one long test running alone (ctest keeps its own
# figures after a run and uses those from then on).

#
# A suite that skipped a test and failed none ends with
# OLVEX_TEST_SKIPPED_STATUS (tests/support/TestMain.cpp), which ctest reports
# as skipped: a test skipped by design is listed among those that did not
# run, not counted as passed. (A skip pattern on the output would not do: it
# would report a suite that also failed a test as skipped.)

set(OLVEX_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/OlvexTestSuitesList.cmake)
set(OLVEX_TEST_SKIPPED_STATUS 77)
set(OLVEX_TEST_COSTS ${PROJECT_SOURCE_DIR}/tests/test_costs.txt)

# olvex_set_test_costs(): gives each test of this directory that the cost
# table names its COST.
function(olvex_set_test_costs)
  file(STRINGS ${OLVEX_TEST_COSTS} lines REGEX "^[^#]")
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) ([0-9.]+)$")
      set(name "${CMAKE_MATCH_1}")
      if(name IN_LIST tests)
        set_tests_properties("${name}" PROPERTIES COST ${CMAKE_MATCH_2})
      endif()
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OLVEX_TEST_COSTS})
endfunction()

# olvex_add_test_suites(<target> [ENVIRONMENT <var=value>...])
function(olvex_add_test_suites target)
  cmake_parse_arguments(arg "" "" "ENVIRONMENT" ${ARGN})
  set(prefix ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GENERATE OUTPUT ${prefix}_suites_include.cmake CONTENT
"set(OLVEX_SUITES_EXE [==[$<TARGET_FILE:${target}>]==])
set(OLVEX_SUITES_OUT [==[${prefix}_suites.cmake]==])
set(OLVEX_SUITES_ENV [==[${arg_ENVIRONMENT}]==])
set(OLVEX_SUITES_COSTS [==[${OLVEX_TEST_COSTS}]==])
set(OLVEX_SUITES_SKIPPED_STATUS [==[${OLVEX_TEST_SKIPPED_STATUS}]==])
include([==[${OLVEX_TEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${prefix}_suites_include.cmake)
endfunction()
