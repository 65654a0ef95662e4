# The agent's end-to-end tests (label agent_e2e): python3 scripts that start
# real simulators and agents and talk HTTP to them, one CTest entry each, so
# that `ctest -j` runs them side by side. Included from tests/agent/tests.cmake.
if(NOT TARGET orvan-agent)
  message(STATUS "orvan-agent is not built: its end-to-end tests are left out")
  return()
endif()
if(NOT ORVAN_PYTHON3)
  # Debian's own interpreter before any other on the PATH: stdlib only.
  find_program(ORVAN_PYTHON3 python3 HINTS /usr/bin)
endif()

set(ORVAN_AGENT_E2E_DIR ${CMAKE_CURRENT_LIST_DIR})
foreach(t delivery idempotency concurrency kill security restart discover)
  if(ORVAN_PYTHON3)
    add_test(NAME agent_e2e_${t} COMMAND ${ORVAN_PYTHON3} -B ${ORVAN_AGENT_E2E_DIR}/test_${t}.py)
  else()
    add_test(NAME agent_e2e_${t} COMMAND sh -c "echo 'python3 not found' >&2; exit 1")
  endif()
  set_tests_properties(agent_e2e_${t} PROPERTIES
    LABELS agent_e2e TIMEOUT 300
    ENVIRONMENT "ORVAN_AGENT=$<TARGET_FILE:orvan-agent>;ORVAN_SIM=$<TARGET_FILE:orvan-printer-sim>")
endforeach()
