# The independent Python verifier of book files and disclosures, run against
# books that the book helper of zeledge_book_slow_test writes.
add_test(NAME zeledge_verify_book_py
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/verify_book.py selftest --writer $<TARGET_FILE:zeledge_book_slow_test>)
set_tests_properties(zeledge_verify_book_py PROPERTIES LABELS "unit" TIMEOUT 600)
