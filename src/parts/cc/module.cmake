add_library(velkari_cc STATIC
  parts/cc/command_control.cpp
  parts/cc/cc_handler.cpp
  parts/cc/messages.cpp
  parts/cc/dispatch.cpp
  parts/cc/program_control.cpp
  parts/cc/program_state.cpp
  parts/cc/wireguard.cpp
  parts/cc/deployment.cpp
  parts/cc/log_shipping.cpp)
target_link_libraries(velkari_cc PUBLIC velkari_core velkari_ws velkari_api velkari_deploy velkari_program_logs
  velkari_channel_manager)
