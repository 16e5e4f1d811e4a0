# A private PostgreSQL server for the store tests (tests/support/postgres.sh).
set(ZELEDGE_PG_STATE ${PROJECT_BINARY_DIR}/postgres-fixture)
add_test(NAME postgres_start COMMAND ${PROJECT_SOURCE_DIR}/tests/support/postgres.sh start ${ZELEDGE_PG_STATE})
set_tests_properties(postgres_start PROPERTIES FIXTURES_SETUP postgres LABELS unit)
add_test(NAME postgres_stop COMMAND ${PROJECT_SOURCE_DIR}/tests/support/postgres.sh stop ${ZELEDGE_PG_STATE})
set_tests_properties(postgres_stop PROPERTIES FIXTURES_CLEANUP postgres LABELS unit)
