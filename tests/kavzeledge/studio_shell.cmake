# The Studio shell in headless Chromium: a fixture program serves a Studio
# core with the real edge worker behind a session token, and the browser
# test drives it (admission, a hostile page on a second loopback port, the
# import journey, the CSP on every page).
add_executable(studio_shell_fixture ${CMAKE_CURRENT_LIST_DIR}/studio_shell_fixture.cc)
target_link_libraries(studio_shell_fixture PRIVATE kavzeledge_shell zeledge_faces)
target_compile_definitions(studio_shell_fixture PRIVATE ${TEST_DEFINITIONS})
add_dependencies(optimized_suite studio_shell_fixture)
find_program(ZELEDGE_NODE node)
find_program(ZELEDGE_NPM npm)
if(ZELEDGE_NODE AND ZELEDGE_NPM)
  set(node_dir ${PROJECT_SOURCE_DIR}/tests/zeledge/node)
  add_test(NAME kavzeledge_node_studio_shell
    COMMAND ${ZELEDGE_NODE} --test ${node_dir}/studio_shell.test.mjs
    WORKING_DIRECTORY ${node_dir})
  set_tests_properties(kavzeledge_node_studio_shell PROPERTIES
    FIXTURES_REQUIRED zeledge_node
    ENVIRONMENT "ZELEDGE_BINARY_DIR=${PROJECT_BINARY_DIR}"
    LABELS "node;no-sanitize"
    TIMEOUT 300)
endif()
