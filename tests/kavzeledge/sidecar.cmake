# Headless Chromium on the real desktop sidecar (its ready link, the guided
# setup, the local edge and the book, the update check relayed to the
# parent). Needs the pinned npm packages and the optimized build's program.
find_program(ZELEDGE_NODE node)
if(ZELEDGE_NODE)
  add_test(NAME kavzeledge_node_sidecar
    COMMAND ${ZELEDGE_NODE} --test ${PROJECT_SOURCE_DIR}/tests/zeledge/node/sidecar.test.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/zeledge/node)
  set_tests_properties(kavzeledge_node_sidecar PROPERTIES
    FIXTURES_REQUIRED zeledge_node
    ENVIRONMENT "ZELEDGE_BINARY_DIR=${PROJECT_BINARY_DIR}"
    LABELS "node;no-sanitize"
    TIMEOUT 300)
endif()
