# The dispatcher's tests: C++ tests of its store and its pure parts, and
# python3 scripts (label cloud_e2e) that run orvan-dispatch against a real
# mosquitto, one CTest entry each. Included from tests/CMakeLists.txt.
if(NOT TARGET orvan-dispatch)
  return()
endif()
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/dispatch_tests.cpp)
  orvan_add_gtest(dispatch_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_tests.cpp tools/run_tool.cpp
    LIBS orvan_dispatch_core util)
  target_include_directories(dispatch_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools)
  target_compile_definitions(dispatch_tests PRIVATE ${ORVAN_TOOL_PATHS})
endif()
if(NOT ORVAN_PYTHON3)
  find_program(ORVAN_PYTHON3 python3 HINTS /usr/bin)
endif()
find_program(ORVAN_MOSQUITTO_BROKER mosquitto HINTS /usr/sbin)
# One CTest entry: NAME runs the python3 script with ARGS.
function(orvan_cloud_e2e name)
  if(ORVAN_PYTHON3 AND ORVAN_MOSQUITTO_BROKER)
    add_test(NAME ${name} COMMAND ${ORVAN_PYTHON3} -B ${ARGN})
  else()
    add_test(NAME ${name} COMMAND sh -c "echo 'python3 or mosquitto not found (scripts/install-deps.sh)' >&2; exit 1")
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS cloud_e2e TIMEOUT 300
    ENVIRONMENT "ORVAN_MOSQUITTO=${ORVAN_MOSQUITTO_BROKER};ORVAN_DISPATCH=$<TARGET_FILE:orvan-dispatch>;ORVANPRN=$<TARGET_FILE:orvanprn>;ORVAN_AGENT=$<TARGET_FILE:orvan-agent>;ORVAN_SIM=$<TARGET_FILE:orvan-printer-sim>;ORVAN_CLOUD_DOC=${PROJECT_SOURCE_DIR}/docs/cloud.md")
endfunction()
foreach(t cloud_security dispatch cloud_print chain signing metrics dispatch_pg chain_pg)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_${t}.py)
    orvan_cloud_e2e(cloud_e2e_${t} ${CMAKE_CURRENT_LIST_DIR}/test_${t}.py)
  endif()
endforeach()
# The broker link's failures: one entry per cause, since each waits out the
# reconnect backoff and they run side by side.
foreach(cause a_broker_certificate_for_another_host a_client_certificate_from_another_ca a_wrong_password
        a_broker_that_is_down a_certificate_named_for_another_shop)
  orvan_cloud_e2e(cloud_e2e_broker_link_${cause} ${CMAKE_CURRENT_LIST_DIR}/test_broker_link.py BrokerLink.test_${cause})
endforeach()
