# The independent Python check of the FAQ ranking, driven by the helper in
# kavzeledge_faq_test.
add_test(NAME kavzeledge_faq_scores_py
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/faq_scores.py
    --share ${PROJECT_SOURCE_DIR}/share --driver $<TARGET_FILE:kavzeledge_faq_test>)
set_tests_properties(kavzeledge_faq_scores_py PROPERTIES LABELS "unit" TIMEOUT 120)
