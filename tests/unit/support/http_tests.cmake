velkari_unit_test(http_tests LIBS velkari_http SOURCES support/http_test.cpp)
