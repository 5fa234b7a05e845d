# Lists the functions of a Qt Test program (-functions) and writes one ctest
# test per function, so that every function runs, in a process of its own.
# Called after each build of the program with TEST_EXE, OUT and TEST_ENV
# (entries separated by |).
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${TEST_EXE} -functions
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXE} -functions failed: ${status}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(\\)" functions "${listing}")
string(REPLACE "|" ";" test_env "${TEST_ENV}")
set(content "")
foreach(fn IN LISTS functions)
  string(REPLACE "()" "" fn "${fn}")
  string(APPEND content "add_test(Windows.${fn} \"${TEST_EXE}\" ${fn})\n")
  string(APPEND content "set_tests_properties(Windows.${fn} PROPERTIES TIMEOUT 120 ENVIRONMENT \"${test_env}\")\n")
endforeach()
list(LENGTH functions count)
if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXE} lists no test functions")
endif()
file(WRITE "${OUT}" "${content}")
