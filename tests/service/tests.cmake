# The service layer's own tests (tools/service): included from
# tests/CMakeLists.txt.
if(TARGET orvan_service)
  orvan_add_gtest(service_group_commit_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_commit_tests.cpp tools/run_tool.cpp
    LIBS orvan_service)
  target_include_directories(service_group_commit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools)
  target_compile_definitions(service_group_commit_tests PRIVATE ${ORVAN_TOOL_PATHS})
endif()
