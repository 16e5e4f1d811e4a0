# Headless Chromium on the company page, served by the bridge test program
# (its --serve-company mode) over the fake gateway; the program is built in
# the optimized build for it.
find_program(ZELEDGE_NODE node)
if(ZELEDGE_NODE)
  add_dependencies(optimized_suite kavzeledge_mirval_studio_test)
  add_test(NAME kavzeledge_node_company_page
    COMMAND ${ZELEDGE_NODE} --test ${PROJECT_SOURCE_DIR}/tests/zeledge/node/company_page.test.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/zeledge/node)
  set_tests_properties(kavzeledge_node_company_page PROPERTIES
    FIXTURES_REQUIRED zeledge_node
    ENVIRONMENT "ZELEDGE_BINARY_DIR=${PROJECT_BINARY_DIR}"
    LABELS "node;no-sanitize"
    TIMEOUT 300)
endif()
