# The programs' tests: included from tests/CMakeLists.txt, so orvan_add_gtest
# resolves its paths there.
set(ORVAN_TOOL_PATHS
  ORVANPRN_PATH="$<TARGET_FILE:orvanprn>"
  ORVAN_SIM_PATH="$<TARGET_FILE:orvan-printer-sim>")
foreach(t orvanprn_tests sim_program_tests sim_state_tests sim_realtime_tests tools_netns_tests sim_burst_netns_tests demo_tests)
  set(netns "")
  if(t MATCHES "_netns_tests$" OR t STREQUAL "demo_tests")
    set(netns NETNS)
  endif()
  orvan_add_gtest(${t} SOURCES tools/${t}.cpp tools/run_tool.cpp ${netns} TIMEOUT 120)
  target_compile_definitions(${t} PRIVATE ${ORVAN_TOOL_PATHS})
  target_link_libraries(${t} PRIVATE util)
  add_dependencies(${t} orvanprn orvan-printer-sim)
endforeach()
# The demo runs the agent too, from its folder beside the tools.
add_dependencies(demo_tests orvan-agent)
target_compile_definitions(demo_tests PRIVATE
  ORVAN_DEMO_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/demo.sh"
  ORVAN_DEMO_BIN="$<TARGET_FILE_DIR:orvanprn>"
  ORVAN_DEMO_RENDERS=$<TARGET_EXISTS:orvan_render>)

orvan_add_gtest(send_exact_tests SOURCES tools/send_exact_tests.cpp)

orvan_add_gtest(compose_tests SOURCES tools/compose_tests.cpp tools/run_tool.cpp)
target_compile_definitions(compose_tests PRIVATE ${ORVAN_TOOL_PATHS})
target_link_libraries(compose_tests PRIVATE OrvanPrint util)
add_dependencies(compose_tests orvanprn orvan-printer-sim)

add_test(NAME package_install
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/package_test.sh
          ${PROJECT_BINARY_DIR} ${CMAKE_COMMAND} ${CMAKE_C_COMPILER} $<CONFIG>)
set_tests_properties(package_install PROPERTIES TIMEOUT 300 LABELS package)

# orvanprn render, and the README's picture of the example receipt, where
# the build has the renderer (which the test draws with too, to compare).
if(TARGET orvan_render)
  find_package(PNG REQUIRED)
  orvan_add_gtest(orvanprn_render_tests SOURCES tools/orvanprn_render_tests.cpp tools/run_tool.cpp)
  target_compile_definitions(orvanprn_render_tests PRIVATE ${ORVAN_TOOL_PATHS}
    ORVAN_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples"
    ORVAN_DOCS_PICTURE="${PROJECT_SOURCE_DIR}/docs/receipt.png"
    ORVAN_README="${PROJECT_SOURCE_DIR}/README.md")
  target_link_libraries(orvanprn_render_tests PRIVATE orvan_render PNG::PNG util)
  add_dependencies(orvanprn_render_tests orvanprn orvan-printer-sim)
endif()

# The simulator's scanners of what it is sent: pure, over bytes.
orvan_add_gtest(sim_scanner_tests SOURCES tools/sim_scanner_tests.cpp)
