add_library(velkari_ws STATIC
  support/ws/client.cpp)
target_link_libraries(velkari_ws PUBLIC velkari_core)
