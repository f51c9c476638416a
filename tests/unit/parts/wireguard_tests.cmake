velkari_unit_test(wireguard_tests LIBS velkari_cc SOURCES parts/wireguard_test.cpp)
