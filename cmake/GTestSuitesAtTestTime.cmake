# Run by ctest before any test (see GTestSuites.cmake): lists the program's suites, then adds one
# test per suite. A program that cannot list its tests becomes one failing test that says why.
if(NOT EXISTS "${QM_SUITES_PROGRAM}")
  add_test("${QM_SUITES_LABEL}.NOT_BUILT" "${QM_SUITES_PROGRAM}")
  return()
endif()
if(NOT EXISTS "${QM_SUITES_LIST}" OR "${QM_SUITES_PROGRAM}" IS_NEWER_THAN "${QM_SUITES_LIST}")
  execute_process(COMMAND "${QM_SUITES_PROGRAM}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    string(REPLACE "\n" " " listing_errors "${listing_errors}")
    add_test("${QM_SUITES_LABEL}.LIST_FAILED" "${CMAKE_COMMAND}" -E echo
      "${QM_SUITES_PROGRAM} --gtest_list_tests failed (${status}): ${listing_errors}")
    set_tests_properties("${QM_SUITES_LABEL}.LIST_FAILED" PROPERTIES WILL_FAIL TRUE)
    return()
  endif()
  file(WRITE "${QM_SUITES_LIST}" "${listing}")
endif()
file(STRINGS "${QM_SUITES_LIST}" lines)
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends with a dot, before any "# TypeParam" comment;
  # gtest_main's own greeting does not.
  string(REGEX REPLACE "[ ]*#.*$" "" line "${line}")
  if(NOT line MATCHES "^[^ ].*\\.$" OR line MATCHES "^DISABLED_")
    continue()
  endif()
  string(REGEX REPLACE "\\.$" "" suite "${line}")
  set(name "${QM_SUITES_LABEL}.${suite}")
  add_test("${name}" "${QM_SUITES_PROGRAM}" "--gtest_filter=${suite}.*")
  set_tests_properties("${name}" PROPERTIES LABELS "${QM_SUITES_LABEL}" ENVIRONMENT "${QM_SUITES_ENVIRONMENT}")
endforeach()
