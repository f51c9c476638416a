# HTTP/1.1 client over TCP and TLS (Beast stays inside client.cpp).
add_library(velkari_http STATIC ${CMAKE_CURRENT_LIST_DIR}/client.cpp)
target_link_libraries(velkari_http PUBLIC velkari_core)
