# Registers a test program with ctest one test suite at a time: `<label>.<Suite>` runs
# `--gtest_filter=<Suite>.*` in one process. A sanitized test program costs about a second of CPU to
# start and end (globals registered, the leak scan), so one process per suite instead of one per case
# takes most of that out of a test run; a suite's cases share a fixture and run together anyway.
# The suites are listed when ctest starts (as gtest_discover_tests' PRE_TEST mode does), from a list
# kept beside the program until the program changes.
#
#   qm_add_gtest_suites(TARGET LABEL ENVIRONMENT)
function(qm_add_gtest_suites target label environment)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(QM_SUITES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(QM_SUITES_LABEL [==[${label}]==])
set(QM_SUITES_ENVIRONMENT [==[${environment}]==])
set(QM_SUITES_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.txt]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/GTestSuitesAtTestTime.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
