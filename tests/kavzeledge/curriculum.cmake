# The independent Python check of the shipped curricula's digests, driven by
# the helper in kavzeledge_operational_curriculum_test.
add_test(NAME kavzeledge_curriculum_digest_py
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/curriculum_digest.py
    --share ${PROJECT_SOURCE_DIR}/share --driver $<TARGET_FILE:kavzeledge_operational_curriculum_test>)
set_tests_properties(kavzeledge_curriculum_digest_py PROPERTIES LABELS "unit" TIMEOUT 300)
