# The cloud protocol and the broker link shared by the agent and the
# dispatcher. Included from tests/CMakeLists.txt.
if(TARGET orvan_cloud_protocol)
  orvan_add_gtest(cloud_protocol_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_protocol_tests.cpp
    LIBS orvan_cloud_protocol)
  orvan_add_gtest(link_status_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_status_tests.cpp
    LIBS orvan_cloud_protocol)
endif()
if(TARGET orvan_mqtt)
  orvan_add_gtest(mqtt_client_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/mqtt_client_tests.cpp tools/run_tool.cpp
    LIBS orvan_mqtt util)
  target_include_directories(mqtt_client_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools)
  target_compile_definitions(mqtt_client_tests PRIVATE ${ORVAN_TOOL_PATHS})
endif()
if(TARGET orvan_job_signature)
  orvan_add_gtest(job_signature_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_signature_tests.cpp
    LIBS orvan_job_signature orvan_header_only)
  target_compile_definitions(job_signature_tests PRIVATE ORVAN_CLOUD_DOC="${PROJECT_SOURCE_DIR}/docs/cloud.md")
endif()
