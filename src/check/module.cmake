# quorvel-check: the device check, a program of its own beside the agent. It uses the agent's
# configuration, cloud, engine and proxy code, and adds only its probes and findings: a table of
# checks (table.cpp), the runner that runs it, and one file per check or family of checks.
add_library(velkari_check STATIC
  ${CMAKE_CURRENT_LIST_DIR}/agent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cloud.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cloud_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/configuration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_use.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network.cpp
  ${CMAKE_CURRENT_LIST_DIR}/probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verdicts.cpp)
target_link_libraries(velkari_check PUBLIC velkari_api velkari_docker velkari_ws velkari_http velkari_system_info
  velkari_core)

add_executable(quorvel-check ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quorvel-check PRIVATE velkari_check)
set_target_properties(quorvel-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
