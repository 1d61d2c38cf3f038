# Read by ctest when it starts, after tests/test_programs.cmake has listed each test executable
# beside the file of its tests (tests/list_tests.cmake writes it when the executable links).
#
# A test process of the sanitizer build costs most of a second of CPU before its first test
# (the sanitizers register millions of their own check records): a process for each test
# spent more of a run starting programs than testing. The tests of a suite run in one process,
# as one ctest entry named "<Suite>.*"; a failure shows the failed test's name and output under
# it. A skipped test does not make its suite's entry skipped: scripts/test.sh lists them.
#
# The end-to-end suites keep an entry for each test: each starts real agents (or a browser)
# with deadlines of their own, and each holds one of the "agents" slots scripts/test.sh gives
# ctest, which too many at once on a loaded machine miss. They start first: a cold run has no
# record of how long each test took, and the longest, run last, would run alone while the
# cores idle. Among the others, the suites with the most tests start first.
# An end-to-end suite is named ...E2E, or listed here.
cmake_policy(VERSION 3.25)
set(agent_suites
  [A-Za-z0-9]*E2E AgentBench AgentDescriptors AgentRun AgentStatus AgentToken BrowserChromium
  BrowserFleet BrowserHostilePage BrowserLaunch ContainerCommands NetnsDiscovery ReadmeQuickStart
  RunEndToEnd)
list(JOIN agent_suites "|" agent_suites)
set(names "")
while(corvane_test_programs)
  list(POP_FRONT corvane_test_programs exe list_file)
  get_filename_component(program "${exe}" NAME)
  if(NOT EXISTS "${list_file}")
    add_test(${program}_NOT_BUILT ${program}_NOT_BUILT)
    continue()
  endif()
  file(STRINGS "${list_file}" suites)
  foreach(line IN LISTS suites)
    string(REPLACE " " ";" tests "${line}")
    list(POP_FRONT tests suite)
    list(LENGTH tests count)
    if(suite MATCHES "^(${agent_suites})$")
      foreach(test IN LISTS tests)
        add_test("${suite}.${test}" "${exe}" "--gtest_filter=${suite}.${test}")
        set_tests_properties("${suite}.${test}" PROPERTIES WORKING_DIRECTORY "${corvane_test_dir}" TIMEOUT 300
          SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" RESOURCE_GROUPS agents:1 COST 1000)
      endforeach()
    else()
      # A suite of the same name in another executable is told apart by the executable's.
      set(name "${suite}.*")
      if(name IN_LIST names)
        set(name "${program}:${suite}.*")
      endif()
      list(APPEND names "${name}")
      math(EXPR timeout "${count} * 60")
      if(timeout LESS 300)
        set(timeout 300)
      endif()
      add_test("${name}" "${exe}" "--gtest_filter=${suite}.*")
      set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${corvane_test_dir}" TIMEOUT ${timeout}
        COST ${count})
    endif()
  endforeach()
endwhile()
