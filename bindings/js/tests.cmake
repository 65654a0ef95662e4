# The JavaScript client's tests (label "bindings_js"), included from
# bindings/tests.cmake: the type declarations checked by the pinned
# TypeScript, the package made by npm pack into this build folder, the
# client in Node against real agents and simulated printers, and the example
# till page in the system's headless Chromium.
set(ORVAN_JS_DIR ${PROJECT_SOURCE_DIR}/bindings/js)
set(ORVAN_JS_OUT ${PROJECT_BINARY_DIR}/bindings/js)
find_program(ORVAN_NODE node)
find_program(ORVAN_NPM npm)
if(NOT ORVAN_NODE OR NOT ORVAN_NPM)
  orvan_bindings_missing(bindings_js "node or npm (nodejs, npm)")
  return()
endif()

# TypeScript from the lock file beside the client, installed into the build
# folder (the dashboard's installer: one install under a lock, kept until the
# lock file changes).
add_test(NAME bindings_js_install
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/agent/dashboard/install_puppeteer.sh ${ORVAN_JS_DIR} ${ORVAN_JS_OUT}/node)
set_tests_properties(bindings_js_install PROPERTIES FIXTURES_SETUP bindings_js_node TIMEOUT 600)
add_test(NAME bindings_js_types
  COMMAND ${ORVAN_JS_OUT}/node/node_modules/.bin/tsc --noEmit -p ${ORVAN_JS_DIR}/tsconfig.json)
set_tests_properties(bindings_js_types PROPERTIES FIXTURES_REQUIRED bindings_js_node TIMEOUT 120)

add_test(NAME bindings_js_pack COMMAND bash ${ORVAN_JS_DIR}/test/pack.sh ${ORVAN_JS_DIR} ${ORVAN_JS_OUT}
  ${PROJECT_VERSION})
set_tests_properties(bindings_js_pack PROPERTIES TIMEOUT 120)

if(TARGET orvan-agent AND TARGET orvan-printer-sim)
  set(js_env "ORVAN_AGENT=$<TARGET_FILE:orvan-agent>" "ORVAN_SIM=$<TARGET_FILE:orvan-printer-sim>")
  add_test(NAME bindings_js_node COMMAND ${ORVAN_NODE} --test ${ORVAN_JS_DIR}/test/client.test.mjs)
  add_test(NAME bindings_js_chromium COMMAND ${ORVAN_NODE} --test ${ORVAN_JS_DIR}/test/browser.test.mjs)
  set_tests_properties(bindings_js_node bindings_js_chromium PROPERTIES TIMEOUT 180 ENVIRONMENT "${js_env}")
  set(js_tests bindings_js_node bindings_js_chromium)
endif()
set_tests_properties(bindings_js_install bindings_js_types bindings_js_pack ${js_tests}
  PROPERTIES LABELS "bindings;bindings_js")
