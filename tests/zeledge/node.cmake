# Node tests: the official MCP SDK as a client of our servers, and headless
# Chromium (driven by playwright-core) on the core's page. The pinned
# packages are installed with `npm ci` by a fixture when node_modules is
# missing, so a fresh clone needs nothing but node, npm and Debian's chromium.
find_program(ZELEDGE_NODE node)
find_program(ZELEDGE_NPM npm)
if(ZELEDGE_NODE AND ZELEDGE_NPM)
  set(node_dir ${CMAKE_CURRENT_LIST_DIR}/node)
  add_test(NAME zeledge_node_setup
    COMMAND sh -c "test -d node_modules/@modelcontextprotocol/sdk -a -d node_modules/playwright-core || ${ZELEDGE_NPM} ci --no-audit --no-fund"
    WORKING_DIRECTORY ${node_dir})
  set_tests_properties(zeledge_node_setup PROPERTIES FIXTURES_SETUP zeledge_node LABELS "node;no-sanitize" TIMEOUT 600)
  foreach(script mcp_client page)
    add_test(NAME zeledge_node_${script}
      COMMAND ${ZELEDGE_NODE} --test ${node_dir}/${script}.test.mjs
      WORKING_DIRECTORY ${node_dir})
    set_tests_properties(zeledge_node_${script} PROPERTIES
      FIXTURES_REQUIRED zeledge_node
      ENVIRONMENT "ZELEDGE_BINARY_DIR=${PROJECT_BINARY_DIR}"
      LABELS "node;no-sanitize"
      TIMEOUT 300)
  endforeach()
else()
  message(WARNING "node or npm not found: the MCP SDK and browser tests are not registered")
endif()
