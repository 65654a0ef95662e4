# The shipped alert rules (res/prometheus/orvan-alerts.yml): promtool's
# check and its unit tests of every alert, and a real Prometheus (Debian's)
# scraping an agent with simulators and a dispatcher (label prometheus).
# Included from tests/CMakeLists.txt.
find_program(ORVAN_PROMTOOL promtool HINTS /usr/bin)
find_program(ORVAN_PROMETHEUS prometheus HINTS /usr/bin)
set(ORVAN_RULES ${PROJECT_SOURCE_DIR}/res/prometheus/orvan-alerts.yml)
if(ORVAN_PROMTOOL)
  add_test(NAME prometheus_rules_check COMMAND ${ORVAN_PROMTOOL} check rules ${ORVAN_RULES})
  add_test(NAME prometheus_rules_test COMMAND ${ORVAN_PROMTOOL} test rules ${CMAKE_CURRENT_LIST_DIR}/orvan-alerts_test.yml)
else()
  add_test(NAME prometheus_rules_check COMMAND sh -c "echo 'promtool not found (scripts/install-deps.sh)' >&2; exit 1")
endif()
set_tests_properties(prometheus_rules_check PROPERTIES LABELS prometheus TIMEOUT 60)
if(ORVAN_PROMTOOL)
  set_tests_properties(prometheus_rules_test PROPERTIES LABELS prometheus TIMEOUT 60)
endif()

if(TARGET orvan-agent AND TARGET orvan-dispatch AND ORVAN_PYTHON3 AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_live.py)
  find_program(ORVAN_MOSQUITTO_BROKER mosquitto HINTS /usr/sbin)
  add_test(NAME prometheus_live COMMAND ${ORVAN_PYTHON3} -B ${CMAKE_CURRENT_LIST_DIR}/test_live.py)
  set_tests_properties(prometheus_live PROPERTIES LABELS prometheus TIMEOUT 300
    ENVIRONMENT "ORVAN_PROMETHEUS=${ORVAN_PROMETHEUS};ORVAN_RULES=${ORVAN_RULES};ORVAN_MOSQUITTO=${ORVAN_MOSQUITTO_BROKER};ORVAN_DISPATCH=$<TARGET_FILE:orvan-dispatch>;ORVAN_AGENT=$<TARGET_FILE:orvan-agent>;ORVAN_SIM=$<TARGET_FILE:orvan-printer-sim>;ORVAN_CLOUD_DOC=${PROJECT_SOURCE_DIR}/docs/cloud.md")
endif()
