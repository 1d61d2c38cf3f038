# Lists the fake executable's tests as a test executable's are listed after it links, and
# compares them with every suite and test it names.
set(dir "${CMAKE_CURRENT_LIST_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -D "EXECUTABLE=${dir}/fake_tests" -D "LIST_FILE=${OUT}"
  -P "${LISTER}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the fake executable's tests failed")
endif()
file(READ "${OUT}" got)
file(READ "${dir}/expected.txt" want)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "listed:\n${got}expected:\n${want}")
endif()
