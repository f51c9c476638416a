# Device facts and the child processes that gather them.
add_library(velkari_system_info STATIC
  parts/system_info/system_info.cpp
  parts/system_info/command.cpp)
target_link_libraries(velkari_system_info PUBLIC velkari_core)
