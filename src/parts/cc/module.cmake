add_library(velkari_cc STATIC
  parts/cc/command_control.cpp)
target_link_libraries(velkari_cc PUBLIC velkari_core)
