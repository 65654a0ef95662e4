# The agent's tests: included from tests/CMakeLists.txt, so orvan_add_gtest
# resolves its paths there. Each part of the agent's work keeps its tests in
# a section of its own below.
if(TARGET orvan_agent_core)
  # ---- server: the store, the workers and the API, in process against the
  # simulator (tests/support). ----
  set(ORVAN_AGENT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
  foreach(t store delivery http config status_source)
    if(NOT EXISTS ${ORVAN_AGENT_TEST_DIR}/${t}_tests.cpp)
      continue()
    endif()
    orvan_add_gtest(agent_${t}_tests SOURCES ${ORVAN_AGENT_TEST_DIR}/${t}_tests.cpp tools/run_tool.cpp
      LIBS orvan_agent_core util TIMEOUT 180)
    target_include_directories(agent_${t}_tests PRIVATE ${ORVAN_AGENT_TEST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tools)
    target_compile_definitions(agent_${t}_tests PRIVATE ${ORVAN_TOOL_PATHS} ORVAN_AGENT_PATH="$<TARGET_FILE:orvan-agent>")
    add_dependencies(agent_${t}_tests orvan-agent orvan-printer-sim orvanprn)
  endforeach()
  # ---- end of server section ----

  # ---- end-to-end tests (tests/agent/e2e) ----
  include(${CMAKE_CURRENT_LIST_DIR}/e2e/tests.cmake OPTIONAL)
  # ---- end of end-to-end section ----

  # ---- dashboard (tests/agent/dashboard) ----
  include(${CMAKE_CURRENT_LIST_DIR}/dashboard/tests.cmake OPTIONAL)
  # ---- end of dashboard section ----
endif()
