# The programs' tests: included from tests/CMakeLists.txt, so orvan_add_gtest
# resolves its paths there.
set(ORVAN_TOOL_PATHS
  ORVANPRN_PATH="$<TARGET_FILE:orvanprn>"
  ORVAN_SIM_PATH="$<TARGET_FILE:orvan-printer-sim>")
foreach(t orvanprn_tests sim_program_tests sim_state_tests tools_netns_tests demo_tests)
  set(netns "")
  if(t STREQUAL "tools_netns_tests" OR t STREQUAL "demo_tests")
    set(netns NETNS)
  endif()
  orvan_add_gtest(${t} SOURCES tools/${t}.cpp tools/run_tool.cpp ${netns} TIMEOUT 120)
  target_compile_definitions(${t} PRIVATE ${ORVAN_TOOL_PATHS})
  target_link_libraries(${t} PRIVATE util)
  add_dependencies(${t} orvanprn orvan-printer-sim)
endforeach()
target_compile_definitions(demo_tests PRIVATE
  ORVAN_DEMO_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/demo.sh"
  ORVAN_DEMO_BIN="$<TARGET_FILE_DIR:orvanprn>")

orvan_add_gtest(send_exact_tests SOURCES tools/send_exact_tests.cpp)

orvan_add_gtest(compose_tests SOURCES tools/compose_tests.cpp tools/run_tool.cpp)
target_compile_definitions(compose_tests PRIVATE ${ORVAN_TOOL_PATHS})
target_link_libraries(compose_tests PRIVATE OrvanPrint util)
add_dependencies(compose_tests orvanprn orvan-printer-sim)

add_test(NAME package_install
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/package_test.sh
          ${PROJECT_BINARY_DIR} ${CMAKE_COMMAND} ${CMAKE_C_COMPILER} $<CONFIG>)
set_tests_properties(package_install PROPERTIES TIMEOUT 300 LABELS package)
