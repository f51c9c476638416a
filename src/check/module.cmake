# quorvel-check: the device check, a program of its own beside the agent. It uses the agent's
# configuration, cloud, engine and proxy code, and adds only its probes and findings.
add_library(velkari_check STATIC
  ${CMAKE_CURRENT_LIST_DIR}/checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_use.cpp
  ${CMAKE_CURRENT_LIST_DIR}/probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verdicts.cpp)
target_link_libraries(velkari_check PUBLIC velkari_cc velkari_api velkari_docker velkari_ws velkari_http velkari_core)

add_executable(quorvel-check ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quorvel-check PRIVATE velkari_check)
set_target_properties(quorvel-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
