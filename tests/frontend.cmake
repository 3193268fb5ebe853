# Browser tests: the built front end (frontend_dist/) in Debian's headless Chromium, driven by
# playwright-core from frontend/node_modules, against the real tarnwick binary on 127.0.0.1:8000.
# They need `npm ci && npm run build` in frontend/ (scripts/setup does both) and fail with a
# message saying so when that has not happened.
find_program(NODE_EXECUTABLE node)
if(NOT NODE_EXECUTABLE)
  set(NODE_EXECUTABLE node)
endif()
add_test(NAME frontend_browser
  COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec
          ${CMAKE_SOURCE_DIR}/tests/frontend/browser_test.mjs
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(frontend_browser PROPERTIES
  LABELS browser
  # The flow is long (three uploads, five renders) and waits for the port behind other tests.
  TIMEOUT 1800
  # The back end's port is fixed: tests that start the binary must not overlap.
  RESOURCE_LOCK tarnwick_port_8000
  ENVIRONMENT "TARNWICK_SOURCE_DIR=${CMAKE_SOURCE_DIR};TARNWICK_BINARY_DIR=${CMAKE_BINARY_DIR}")
