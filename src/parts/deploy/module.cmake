# Deployment: the pipeline, the program containers and the program bundle.
add_library(velkari_deploy STATIC
  parts/deploy/paths.cpp
  parts/deploy/docker_manager.cpp
  parts/deploy/zip_manager.cpp
  parts/deploy/zip_extract.cpp
  parts/deploy/deployment_service.cpp)
target_link_libraries(velkari_deploy PUBLIC velkari_core velkari_docker velkari_http velkari_archive velkari_manifest
  velkari_api velkari_channel_manager)
