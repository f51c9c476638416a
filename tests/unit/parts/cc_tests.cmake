velkari_unit_test(cc_tests LIBS velkari_cc velkari_ws_test_server SOURCES parts/cc_test.cpp)
