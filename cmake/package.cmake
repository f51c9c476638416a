# The Debian package (scripts/package.sh runs `cpack -G DEB` in a Release build): the agent and
# its device check in /usr/bin, the service unit, a sudoers drop-in, the service's environment file, a sample
# configuration that the maintainer scripts copy only where the device has none, and the agent's
# directories under /opt/quorvel.
set(quorvel_packaging ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS quorvel-agent RUNTIME DESTINATION bin)
# The device check, run by hand in /opt/quorvel (README: Checking a device).
install(TARGETS quorvel-check RUNTIME DESTINATION bin)
install(FILES ${quorvel_packaging}/quorvel-agent.service DESTINATION /lib/systemd/system)
install(FILES ${quorvel_packaging}/default.yml DESTINATION share/quorvel-agent)
install(FILES ${quorvel_packaging}/quorvel-agent.sudoers DESTINATION /etc/sudoers.d
  RENAME quorvel-agent PERMISSIONS OWNER_READ GROUP_READ)
install(FILES ${quorvel_packaging}/quorvel-agent.default DESTINATION /etc/default RENAME quorvel-agent)
install(DIRECTORY DESTINATION /opt/quorvel/config)
install(DIRECTORY DESTINATION /opt/quorvel/programs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quorvel engineering")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote management agent for the Quorvel service")
set(CPACK_PACKAGE_DESCRIPTION "Ties an edge device to the Quorvel cloud: deploys programs as containers,
reports their state, ships their logs, keeps the WireGuard cloud link current and serves a small
local page.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Libraries from the program's links (dpkg-shlibdeps); the tools it runs are declared here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "docker.io | docker-ce, wireguard-tools, iproute2, sudo, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${quorvel_packaging}/debian/postinst ${quorvel_packaging}/debian/prerm
  ${quorvel_packaging}/debian/postrm ${quorvel_packaging}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
include(CPack)
