# Read by ctest after the tests each executable lists (gtest_discover_tests), with the lists in
# <executable>_TESTS. A cold run has no record of how long each test took, and ctest would
# start them in the order listed: the end-to-end tests, which take longest and come last,
# would run alone at the end while the cores idle. They are marked to start first, and to
# hold one of the "agents" slots scripts/test.sh gives ctest: each starts real agents (or a
# browser) with deadlines of their own, which too many at once on a loaded machine miss.
# An end-to-end suite is named ...E2E, or listed here.
set(agent_suites
  [A-Za-z0-9]*E2E AgentBench AgentDescriptors AgentRun AgentStatus AgentToken BrowserChromium
  BrowserFleet BrowserHostilePage BrowserLaunch ContainerCommands NetnsDiscovery ReadmeQuickStart
  RunEndToEnd)
list(JOIN agent_suites "|" agent_suites)
foreach(exe test_base test_protocol test_core test_cli test_agent)
  foreach(test IN LISTS ${exe}_TESTS)
    if(test MATCHES "^(${agent_suites})\\.")
      set_tests_properties("${test}" PROPERTIES RESOURCE_GROUPS agents:1 COST 100)
    endif()
  endforeach()
endforeach()
