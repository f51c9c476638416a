# The deployment manifest: what a "deploy:advise" message asks for.
add_library(velkari_manifest STATIC
  parts/manifest/manifest.cpp)
target_link_libraries(velkari_manifest PUBLIC velkari_core)
