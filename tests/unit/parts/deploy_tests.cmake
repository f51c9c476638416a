velkari_unit_test(deploy_tests LIBS velkari_deploy SOURCES
  parts/manifest_test.cpp
  parts/zip_manager_test.cpp
  parts/docker_manager_test.cpp)
target_compile_definitions(deploy_tests PRIVATE QRV_ZIP_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/parts/zip_fixtures.py")

# Start-up ends with status 101 when the container-engine client cannot be built from DOCKER_HOST
# (an empty or over-long socket path).
string(REPEAT "s" 120 long_socket_name)
add_test(NAME AgentStartup.UnusableDockerHostEndsWith101
  COMMAND sh -c "for host in unix:// unix:///${long_socket_name}; do \
      out=$(DOCKER_HOST=\"$host\" \"$0\" start 2>&1); status=$?; \
      [ $status -eq 101 ] || { echo \"$host: status $status\"; exit 1; }; \
      case \"$out\" in *container-engine*) ;; *) echo \"$host: $out\"; exit 1;; esac; \
    done" $<TARGET_FILE:quorvel-agent>
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
