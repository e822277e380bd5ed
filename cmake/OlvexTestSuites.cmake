# One CTest test per GoogleTest test suite: `Suite` runs `exe
# --gtest_filter=Suite.*`. A sanitizer test process spends about a third of a
# second starting and checking for leaks at exit, which one process per test
# case paid over a thousand times; a suite shares one process, as a developer
# running the binary does, and ctest still runs the suites in parallel.
#
# The suites are listed when ctest starts (the executable may not exist at
# configure time) and the list is cached until the executable changes.

set(OLVEX_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/OlvexTestSuitesList.cmake)

# olvex_add_test_suites(<target> [ENVIRONMENT <var=value>...])
function(olvex_add_test_suites target)
  cmake_parse_arguments(arg "" "" "ENVIRONMENT" ${ARGN})
  set(prefix ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GENERATE OUTPUT ${prefix}_suites_include.cmake CONTENT
"set(OLVEX_SUITES_EXE [==[$<TARGET_FILE:${target}>]==])
set(OLVEX_SUITES_OUT [==[${prefix}_suites.cmake]==])
set(OLVEX_SUITES_ENV [==[${arg_ENVIRONMENT}]==])
include([==[${OLVEX_TEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${prefix}_suites_include.cmake)
endfunction()
