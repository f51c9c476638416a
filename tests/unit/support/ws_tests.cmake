# A loopback WebSocket server shared by the client's tests and the link's tests.
add_library(velkari_ws_test_server STATIC support/ws_test_server.cpp)
target_link_libraries(velkari_ws_test_server PUBLIC velkari_deps OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(velkari_ws_test_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

velkari_unit_test(ws_tests LIBS velkari_ws velkari_ws_test_server SOURCES support/ws_test.cpp support/ws_proxy_test.cpp)
