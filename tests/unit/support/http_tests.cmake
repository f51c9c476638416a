velkari_unit_test(http_tests LIBS velkari_http SOURCES support/http_test.cpp support/http_proxy_test.cpp
  support/proxy_test.cpp support/net_test.cpp)
