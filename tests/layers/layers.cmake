# The layer check: the tree's includes and OS calls keep to the floors that
# configuring wrote to layers.json, and the check itself catches a wrong tree.
add_test(NAME layers_check_selftest COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/check_layers.py selftest)
set_tests_properties(layers_check_selftest PROPERTIES LABELS "unit" TIMEOUT 120)
add_test(NAME layers_check_tree COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/check_layers.py --root ${PROJECT_SOURCE_DIR}
                                        --layers ${PROJECT_BINARY_DIR}/layers.json)
set_tests_properties(layers_check_tree PROPERTIES LABELS "unit" TIMEOUT 120)
