velkari_unit_test(notify_tests SOURCES support/notify_test.cpp)
