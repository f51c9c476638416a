velkari_unit_test(deploy_tests LIBS velkari_deploy SOURCES
  parts/manifest_test.cpp
  parts/zip_manager_test.cpp
  parts/docker_manager_test.cpp)
target_compile_definitions(deploy_tests PRIVATE QRV_ZIP_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/parts/zip_fixtures.py")
