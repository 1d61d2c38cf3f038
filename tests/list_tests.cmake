# Run after each test executable links: asks it for its tests and writes them, one suite to a
# line, to LIST_FILE, which tests/schedule.cmake turns into ctest's entries when ctest starts.
# cmake -D EXECUTABLE=... -D LIST_FILE=... -P list_tests.cmake
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
  TIMEOUT 60 RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE "${LIST_FILE}")
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${status}):\n${output}${errors}")
endif()
# "Suite." starts a suite, "  Name" names one of its tests; parameterised and typed tests add
# a "  # ..." note to either. A semicolon never appears in a C++ name.
string(REPLACE "\n" ";" lines "${output}")
set(text "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    if(suite)
      string(APPEND text "${suite}\n")
    endif()
    set(suite "${CMAKE_MATCH_1}")
  elseif(suite AND line MATCHES "^  ([^ ]+)$")
    string(APPEND suite " ${CMAKE_MATCH_1}")
  endif()
endforeach()
if(suite)
  string(APPEND text "${suite}\n")
endif()
file(WRITE "${LIST_FILE}" "${text}")
