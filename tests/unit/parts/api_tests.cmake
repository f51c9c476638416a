velkari_unit_test(api_tests LIBS velkari_api SOURCES parts/api_test.cpp parts/system_info_test.cpp)
