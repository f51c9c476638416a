# Channel grants and the channel manager: the program log channels.
add_library(velkari_channel_manager STATIC
  ${CMAKE_CURRENT_LIST_DIR}/api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sockets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_record.cpp)
target_link_libraries(velkari_channel_manager PUBLIC velkari_ws velkari_http velkari_program_logs velkari_core)
