# Headless Chromium on two real desktop sidecars and the real coordinator
# program: the live handshake on the owners' screens and the dispute
# sections over the fake Vudarir. Needs the pinned npm packages and the
# optimized build's programs.
find_program(ZELEDGE_NODE node)
if(ZELEDGE_NODE)
  add_test(NAME kavzeledge_node_hackathon
    COMMAND ${ZELEDGE_NODE} --test ${PROJECT_SOURCE_DIR}/tests/zeledge/node/hackathon.test.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/zeledge/node)
  set_tests_properties(kavzeledge_node_hackathon PROPERTIES
    FIXTURES_REQUIRED zeledge_node
    ENVIRONMENT "ZELEDGE_BINARY_DIR=${PROJECT_BINARY_DIR}"
    LABELS "node;no-sanitize"
    TIMEOUT 300)
endif()
