# The agent's end-to-end tests (label agent_e2e): python3 scripts that start
# real simulators and agents and talk HTTP to them, one CTest entry each, so
# that `ctest -j` runs them side by side. Included from tests/agent/tests.cmake.
if(NOT TARGET orvan-agent)
  message(STATUS "orvan-agent is not built: its end-to-end tests are left out")
  return()
endif()
if(NOT ORVAN_PYTHON3)
  # Debian's own interpreter before any other on the PATH: stdlib only.
  find_program(ORVAN_PYTHON3 python3 HINTS /usr/bin)
endif()

set(ORVAN_AGENT_E2E_DIR ${CMAKE_CURRENT_LIST_DIR})
foreach(t delivery idempotency concurrency kill security restart discover preview status_sources metrics)
  if(NOT EXISTS ${ORVAN_AGENT_E2E_DIR}/test_${t}.py)
    continue()
  endif()
  if(ORVAN_PYTHON3)
    add_test(NAME agent_e2e_${t} COMMAND ${ORVAN_PYTHON3} -B ${ORVAN_AGENT_E2E_DIR}/test_${t}.py)
  else()
    add_test(NAME agent_e2e_${t} COMMAND sh -c "echo 'python3 not found' >&2; exit 1")
  endif()
  set_tests_properties(agent_e2e_${t} PROPERTIES
    LABELS agent_e2e TIMEOUT 300
    ENVIRONMENT "ORVAN_AGENT=$<TARGET_FILE:orvan-agent>;ORVAN_SIM=$<TARGET_FILE:orvan-printer-sim>;ORVAN_RENDER_TOOL=$<TARGET_FILE:orvanprn>")
endforeach()

# The agent on a real broker (Debian's mosquitto, started by each test on an
# address of its own), where the build has the broker link: one entry per
# test class, side by side.
if(TARGET orvan_mqtt AND ORVAN_PYTHON3)
  foreach(part Delivery Expiry Presence Recovery Credentials Options)
    add_test(NAME agent_e2e_mqtt_${part} COMMAND ${ORVAN_PYTHON3} -B ${ORVAN_AGENT_E2E_DIR}/test_mqtt.py ${part})
    set_tests_properties(agent_e2e_mqtt_${part} PROPERTIES
      LABELS "agent_e2e;cloud" TIMEOUT 300
      ENVIRONMENT "ORVAN_AGENT=$<TARGET_FILE:orvan-agent>;ORVAN_SIM=$<TARGET_FILE:orvan-printer-sim>;ORVAN_RENDER_TOOL=$<TARGET_FILE:orvanprn>")
  endforeach()
endif()

# The same scripts against the Windows build's orvan-agent.exe --console
# under Wine (label wine, so the Windows stage runs them), when
# ORVAN_WIN_BUILD_DIR names a MinGW build that has it. The simulators are
# the Linux ones, on loopback. Each test process makes a Wine prefix of its
# own in this build folder (the harness, ORVAN_E2E_WINE); Ctrl+C (SIGINT
# under Wine) stops the console agent as SIGTERM stops the Linux one.
if(ORVAN_WIN_BUILD_DIR AND ORVAN_WINE AND ORVAN_PYTHON3)
  foreach(t delivery idempotency concurrency kill security restart discover preview status_sources metrics)
    if(NOT EXISTS ${ORVAN_AGENT_E2E_DIR}/test_${t}.py)
      continue()
    endif()
    add_test(NAME agent_wine_e2e_${t} COMMAND ${ORVAN_PYTHON3} -B ${ORVAN_AGENT_E2E_DIR}/test_${t}.py)
    set_tests_properties(agent_wine_e2e_${t} PROPERTIES
      LABELS "wine;agent_wine_e2e" TIMEOUT 300
      ENVIRONMENT "WINEDEBUG=-all;WINEARCH=win32;WINEDLLOVERRIDES=mscoree,mshtml=;ORVAN_WINE_PREFIXES=${CMAKE_BINARY_DIR}/agent-wine;ORVAN_AGENT=${ORVAN_WIN_BUILD_DIR}/orvan-agent.exe;ORVAN_AGENT_COMMAND=${ORVAN_WINE} ${ORVAN_WIN_BUILD_DIR}/orvan-agent.exe --console;ORVAN_AGENT_STOP_SIGNAL=SIGINT;ORVAN_E2E_WINE=1;ORVAN_SIM=$<TARGET_FILE:orvan-printer-sim>;ORVAN_RENDER_TOOL=$<TARGET_FILE:orvanprn>")
  endforeach()
endif()

# libmosquitto as the Windows build compiles it, on its own under Wine
# (mqtt_probe.exe), and orvan-agent.exe --console on a broker with it: both
# against Debian's broker on loopback.
if(ORVAN_WIN_BUILD_DIR AND ORVAN_WINE AND ORVAN_PYTHON3)
  add_test(NAME agent_wine_mqtt_probe COMMAND ${ORVAN_PYTHON3} -B ${ORVAN_AGENT_E2E_DIR}/wine_mqtt_probe.py)
  set_tests_properties(agent_wine_mqtt_probe PROPERTIES LABELS "wine;agent_wine_mqtt" TIMEOUT 300
    ENVIRONMENT "ORVAN_MQTT_PROBE=${ORVAN_WIN_BUILD_DIR}/mqtt_probe.exe;ORVAN_WINE=${ORVAN_WINE};ORVAN_WINE_PREFIXES=${CMAKE_BINARY_DIR}/agent-wine")
  add_test(NAME agent_wine_mqtt COMMAND ${ORVAN_PYTHON3} -B ${ORVAN_AGENT_E2E_DIR}/wine_mqtt.py WineMqtt)
  set_tests_properties(agent_wine_mqtt PROPERTIES LABELS "wine;agent_wine_mqtt" TIMEOUT 300
    ENVIRONMENT "WINEDEBUG=-all;WINEARCH=win32;WINEDLLOVERRIDES=mscoree,mshtml=;ORVAN_WINE_PREFIXES=${CMAKE_BINARY_DIR}/agent-wine;ORVAN_AGENT=${ORVAN_WIN_BUILD_DIR}/orvan-agent.exe;ORVAN_AGENT_COMMAND=${ORVAN_WINE} ${ORVAN_WIN_BUILD_DIR}/orvan-agent.exe --console;ORVAN_AGENT_STOP_SIGNAL=SIGINT;ORVAN_E2E_WINE=1;ORVAN_SIM=$<TARGET_FILE:orvan-printer-sim>")
  # The same as the Windows service, in a prefix of its own.
  add_test(NAME agent_wine_mqtt_service
    COMMAND ${ORVAN_PYTHON3} -B ${ORVAN_AGENT_E2E_DIR}/wine_mqtt.py WineMqttService)
  set_tests_properties(agent_wine_mqtt_service PROPERTIES LABELS "wine;agent_wine_mqtt" TIMEOUT 300
    ENVIRONMENT "ORVAN_AGENT=${ORVAN_WIN_BUILD_DIR}/orvan-agent.exe;ORVAN_WINE=${ORVAN_WINE};ORVAN_SIM=$<TARGET_FILE:orvan-printer-sim>;ORVAN_WINE_PREFIXES=${CMAKE_BINARY_DIR}/agent-wine")
endif()

# orvan-agent.exe as the Windows service under Wine: installed, started and
# stopped by the service manager, in a prefix of the test's own.
if(ORVAN_WIN_BUILD_DIR AND ORVAN_WINE AND ORVAN_PYTHON3)
  add_test(NAME agent_wine_service COMMAND ${ORVAN_PYTHON3} -B ${ORVAN_AGENT_E2E_DIR}/wine_service.py)
  set_tests_properties(agent_wine_service PROPERTIES LABELS "wine;agent_wine_service" TIMEOUT 300
    ENVIRONMENT "ORVAN_AGENT=${ORVAN_WIN_BUILD_DIR}/orvan-agent.exe;ORVAN_WINE=${ORVAN_WINE};ORVAN_SIM=$<TARGET_FILE:orvan-printer-sim>;ORVAN_WINE_PREFIXES=${CMAKE_BINARY_DIR}/agent-wine")
  # The setup program (target installer of the MinGW build) into a fresh
  # prefix, silently, and its uninstaller.
  add_test(NAME agent_wine_installer COMMAND ${ORVAN_PYTHON3} -B ${ORVAN_AGENT_E2E_DIR}/wine_installer.py)
  set_tests_properties(agent_wine_installer PROPERTIES LABELS "wine;agent_wine_installer" TIMEOUT 300
    ENVIRONMENT "ORVAN_INSTALLER=${ORVAN_WIN_BUILD_DIR}/OrvanNetPrn-${PROJECT_VERSION}-setup.exe;ORVAN_AGENT=${ORVAN_WIN_BUILD_DIR}/orvan-agent.exe;ORVAN_WINE=${ORVAN_WINE};ORVAN_SIM=$<TARGET_FILE:orvan-printer-sim>;ORVAN_WINE_PREFIXES=${CMAKE_BINARY_DIR}/agent-wine")
endif()
