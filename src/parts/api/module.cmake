# Cloud REST API: conventions, authentication and the link URL it leads to, device facts, programs and
# build reporting.
add_library(velkari_api STATIC
  ${CMAKE_CURRENT_LIST_DIR}/agent_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/authenticate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/add_build_log/add_build_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/get_local_state/get_local_state.cpp)
target_link_libraries(velkari_api PUBLIC velkari_http velkari_system_info velkari_core)
