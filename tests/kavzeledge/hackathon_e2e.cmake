# Headless Chromium on two real desktop sidecars and the real coordinator
# program: the live handshake on the owners' screens and the dispute
# sections over the fake Vudarir; and on the Studio of a witnessed deal
# (hackathon_witnessed_fixture: the coordinator program cannot witness), the
# dispute form. Needs the pinned npm packages and the optimized build's
# programs.
add_executable(hackathon_witnessed_fixture ${CMAKE_CURRENT_LIST_DIR}/hackathon_witnessed_fixture.cc)
target_include_directories(hackathon_witnessed_fixture PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(hackathon_witnessed_fixture PRIVATE kavzeledge_shell kavzeledge_disputes kavzeledge_network)
target_compile_definitions(hackathon_witnessed_fixture PRIVATE ${TEST_DEFINITIONS})
add_dependencies(optimized_suite hackathon_witnessed_fixture)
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
