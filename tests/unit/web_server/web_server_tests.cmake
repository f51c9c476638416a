velkari_unit_test(web_server_tests LIBS velkari_web_server SOURCES
  web_server/apps_test.cpp
  web_server/web_server_test.cpp)
