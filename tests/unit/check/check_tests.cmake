velkari_unit_test(check_tests LIBS velkari_check SOURCES check/verdicts_test.cpp check/runner_test.cpp)
