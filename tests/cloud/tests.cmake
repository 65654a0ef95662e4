# The cloud protocol and the broker link shared by the agent and the
# dispatcher. Included from tests/CMakeLists.txt.
if(TARGET orvan_cloud_protocol)
  orvan_add_gtest(cloud_protocol_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_protocol_tests.cpp
    LIBS orvan_cloud_protocol)
endif()
