# The evidence page in headless Chromium: the page test's own binary serves
# the page over a rail edge, the fake company edge answers it.
if(ZELEDGE_NODE AND ZELEDGE_NPM AND TARGET kavzeledge_evidence_page_test)
  add_dependencies(optimized_suite kavzeledge_evidence_page_test)
  add_test(NAME kavzeledge_node_evidence_page
    COMMAND ${ZELEDGE_NODE} --test ${PROJECT_SOURCE_DIR}/tests/zeledge/node/evidence_page.test.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/zeledge/node)
  set_tests_properties(kavzeledge_node_evidence_page PROPERTIES
    FIXTURES_REQUIRED zeledge_node
    ENVIRONMENT "ZELEDGE_BINARY_DIR=${PROJECT_BINARY_DIR}"
    LABELS "node;no-sanitize"
    TIMEOUT 300)
endif()
