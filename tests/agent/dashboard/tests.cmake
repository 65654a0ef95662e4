# The dashboard's tests: included from the tests' CMakeLists.txt, so
# orvan_add_gtest resolves its paths there.
set(ORVAN_DASHBOARD_DIR ${PROJECT_SOURCE_DIR}/tests/agent/dashboard)
include(${PROJECT_SOURCE_DIR}/tools/agent/page/embed.cmake)

# The embedded page against its files, in a binary of its own so that it
# needs no server.
orvan_add_gtest(page_assets_tests SOURCES ${ORVAN_DASHBOARD_DIR}/page_assets_tests.cpp)
orvan_agent_embed_page(page_assets_tests)
target_compile_definitions(page_assets_tests PRIVATE ORVAN_PAGE_DIR="${PROJECT_SOURCE_DIR}/tools/agent/page")

# The page in headless Chromium, driven by puppeteer-core from the lock file
# beside the test; the screenshots stay in this build folder for CI to keep.
find_program(ORVAN_NODE node)
if(TARGET orvan-agent AND TARGET orvan-printer-sim AND ORVAN_NODE)
  set(dashboard_node ${CMAKE_CURRENT_BINARY_DIR}/agent/dashboard/node)
  add_test(NAME agent_dashboard_install
    COMMAND bash ${ORVAN_DASHBOARD_DIR}/install_puppeteer.sh ${ORVAN_DASHBOARD_DIR} ${dashboard_node})
  set_tests_properties(agent_dashboard_install PROPERTIES
    FIXTURES_SETUP agent_dashboard_node TIMEOUT 600 LABELS agent_dashboard)
  add_test(NAME agent_dashboard
    COMMAND ${ORVAN_NODE} ${ORVAN_DASHBOARD_DIR}/dashboard_test.mjs
      --agent $<TARGET_FILE:orvan-agent>
      --sim $<TARGET_FILE:orvan-printer-sim>
      --modules ${dashboard_node}/node_modules
      --out ${CMAKE_CURRENT_BINARY_DIR}/agent/dashboard
      --readme ${PROJECT_SOURCE_DIR}/README.md)
  set_tests_properties(agent_dashboard PROPERTIES
    FIXTURES_REQUIRED agent_dashboard_node TIMEOUT 240 LABELS agent_dashboard)
endif()
