# Deployment: the manifest, the program containers and the program bundle.
add_library(velkari_deploy STATIC
  parts/manifest/manifest.cpp
  parts/deploy/paths.cpp
  parts/deploy/docker_manager.cpp
  parts/deploy/zip_manager.cpp
  parts/deploy/zip_extract.cpp)
target_link_libraries(velkari_deploy PUBLIC velkari_core velkari_docker velkari_http velkari_archive)
