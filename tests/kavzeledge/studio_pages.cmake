# The Studio's pages in headless Chromium: a small server renders them over
# fixture data directories with the pages' Content-Security-Policy, and the
# Node test drives Debian's chromium through playwright-core. Screenshots
# are kept in the build directory (studio-pages-shots/).
add_executable(studio_pages_server ${CMAKE_CURRENT_LIST_DIR}/studio_pages_server.cc)
target_include_directories(studio_pages_server PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(studio_pages_server PRIVATE kavzeledge_pages kavzeledge_agents)
target_compile_definitions(studio_pages_server PRIVATE ${TEST_DEFINITIONS})
add_dependencies(optimized_suite studio_pages_server)
find_program(ZELEDGE_NODE node)
find_program(ZELEDGE_NPM npm)
if(ZELEDGE_NODE AND ZELEDGE_NPM)
  add_test(NAME kavzeledge_node_studio_pages
    COMMAND ${ZELEDGE_NODE} --test ${PROJECT_SOURCE_DIR}/tests/zeledge/node/studio_pages.test.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/zeledge/node)
  set_tests_properties(kavzeledge_node_studio_pages PROPERTIES
    FIXTURES_REQUIRED zeledge_node
    ENVIRONMENT "ZELEDGE_BINARY_DIR=${PROJECT_BINARY_DIR};ZELEDGE_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    LABELS "node;no-sanitize"
    TIMEOUT 300)
endif()
