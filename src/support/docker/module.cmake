# Docker Engine API client over a Unix socket.
add_library(velkari_docker STATIC
  support/docker/client.cpp
  support/docker/endpoint.cpp
  support/docker/transport.cpp
  support/docker/pull.cpp
  support/docker/log_stream.cpp
  support/docker/detail.cpp)
target_link_libraries(velkari_docker PUBLIC velkari_core)
