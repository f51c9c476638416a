add_library(velkari_program_logs STATIC
  parts/program_logs/log_positions.cpp)
target_link_libraries(velkari_program_logs PUBLIC velkari_core)
