# Included by ctest through a test binary's TEST_INCLUDE_FILES entry (see
# OlvexTestSuites.cmake) with OLVEX_SUITES_EXE, OLVEX_SUITES_OUT,
# OLVEX_SUITES_ENV, OLVEX_SUITES_COSTS and OLVEX_SUITES_SKIPPED_STATUS set:
# lists the binary's suites once per build of it and adds one test per suite,
# with its COST when the cost table names it, reported as skipped when it
# ends with the skipped status.

if(NOT EXISTS "${OLVEX_SUITES_EXE}")
  get_filename_component(olvex_suites_name "${OLVEX_SUITES_EXE}" NAME)
  add_test("${olvex_suites_name}_NOT_BUILT" "${OLVEX_SUITES_EXE}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${OLVEX_SUITES_OUT}" OR "${OLVEX_SUITES_EXE}" IS_NEWER_THAN "${OLVEX_SUITES_OUT}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${OLVEX_SUITES_OUT}"
   OR "${OLVEX_SUITES_COSTS}" IS_NEWER_THAN "${OLVEX_SUITES_OUT}")
  execute_process(COMMAND "${OLVEX_SUITES_EXE}" --gtest_list_tests
    OUTPUT_VARIABLE olvex_suites_listing ERROR_VARIABLE olvex_suites_error
    RESULT_VARIABLE olvex_suites_rc TIMEOUT 60)
  if(NOT olvex_suites_rc EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${OLVEX_SUITES_EXE} failed (${olvex_suites_rc}):\n"
      "${olvex_suites_listing}${olvex_suites_error}")
  endif()
  # A suite line starts in the first column and ends in a dot, perhaps with a
  # "# TypeParam" comment; its case lines follow, indented by two spaces.
  string(REPLACE ";" "" olvex_suites_listing "${olvex_suites_listing}")
  string(REPLACE "\n" ";" olvex_suites_lines "${olvex_suites_listing}")
  # Value-parameterised suites are tables of whole runs: each case stays a
  # test of its own so that ctest spreads them over the cores.
  set(olvex_suites_script "")
  set(olvex_suites_names "")
  set(suite "")
  foreach(line IN LISTS olvex_suites_lines)
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_|/DISABLED_")
        set(suite "")
      elseif(NOT suite MATCHES "/")
        list(APPEND olvex_suites_names "${suite}" "${suite}.*")
      endif()
    elseif(suite MATCHES "/" AND line MATCHES "^  ([A-Za-z0-9_/]+)( .*)?$")
      # Kept aside: the next MATCHES, failing, clears CMAKE_MATCH_1, which
      # would leave a filter that runs no test at all.
      set(case "${CMAKE_MATCH_1}")
      if(NOT case MATCHES "^DISABLED_")
        list(APPEND olvex_suites_names "${suite}.${case}" "${suite}.${case}")
      endif()
    endif()
  endforeach()
  # Each test carries its binary's name as its label: ctest closes with the
  # time spent in each binary's suites.
  get_filename_component(olvex_suites_binary "${OLVEX_SUITES_EXE}" NAME)
  set(olvex_suites_costs "")
  if(EXISTS "${OLVEX_SUITES_COSTS}")
    file(STRINGS "${OLVEX_SUITES_COSTS}" olvex_suites_costs REGEX "^[^#]")
  endif()
  foreach(line IN LISTS olvex_suites_costs)
    if(line MATCHES "^([^ ]+) ([0-9.]+)$")
      set("olvex_suites_cost_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  while(olvex_suites_names)
    list(POP_FRONT olvex_suites_names name filter)
    string(APPEND olvex_suites_script
      "add_test([==[${name}]==] [==[${OLVEX_SUITES_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${olvex_suites_binary}]==]\n"
      "  SKIP_RETURN_CODE ${OLVEX_SUITES_SKIPPED_STATUS})\n")
    if(OLVEX_SUITES_ENV)
      string(APPEND olvex_suites_script
        "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[${OLVEX_SUITES_ENV}]==])\n")
    endif()
    if(DEFINED "olvex_suites_cost_${name}")
      string(APPEND olvex_suites_script
        "set_tests_properties([==[${name}]==] PROPERTIES COST ${olvex_suites_cost_${name}})\n")
    endif()
  endwhile()
  file(WRITE "${OLVEX_SUITES_OUT}" "${olvex_suites_script}")
endif()
include("${OLVEX_SUITES_OUT}")
