# `kavzeledge studio` with a rail edge, read by headless Chromium
# (tests/zeledge/node/kavzeledge_evidence.test.mjs): the answer pages'
# stamps and the evidence page; it needs the kavzeledge program and the
# worker program of the optimized build.
find_program(ZELEDGE_NODE node)
if(ZELEDGE_NODE)
  add_test(NAME kavzeledge_node_studio_evidence
    COMMAND ${ZELEDGE_NODE} --test ${PROJECT_SOURCE_DIR}/tests/zeledge/node/kavzeledge_evidence.test.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/zeledge/node)
  set_tests_properties(kavzeledge_node_studio_evidence PROPERTIES
    FIXTURES_REQUIRED zeledge_node
    ENVIRONMENT "ZELEDGE_BINARY_DIR=${PROJECT_BINARY_DIR}"
    LABELS "node;no-sanitize"
    TIMEOUT 300)
endif()
