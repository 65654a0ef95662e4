# The Prometheus writer and the agent's counters (C++), and the shipped
# alert rules through promtool: checked, and their unit tests
# (tests/prometheus). Included from tests/CMakeLists.txt.
find_program(ORVAN_PROMTOOL promtool HINTS /usr/bin)
if(TARGET orvan_service AND TARGET orvan_agent_core)
  orvan_add_gtest(metrics_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_tests.cpp tools/run_tool.cpp
    LIBS orvan_agent_core util)
  target_include_directories(metrics_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools)
  target_compile_definitions(metrics_tests PRIVATE ${ORVAN_TOOL_PATHS} ORVAN_PROMTOOL="${ORVAN_PROMTOOL}")
endif()
