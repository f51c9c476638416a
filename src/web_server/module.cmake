# The local web server and the front-end files it serves, embedded at build time.
#
# Every file under front-end/ becomes one entry of a table compiled into the program
# (generated/web_server/embedded_files.cpp); the server answers from memory and reads no file at
# run time. The list is globbed again whenever a build starts, so adding or removing a file needs
# no reconfiguration by hand.
set(VELKARI_FRONT_END_DIR ${CMAKE_SOURCE_DIR}/front-end)
file(GLOB_RECURSE velkari_front_end_files CONFIGURE_DEPENDS
  LIST_DIRECTORIES false RELATIVE ${VELKARI_FRONT_END_DIR} ${VELKARI_FRONT_END_DIR}/*)
list(SORT velkari_front_end_files)
list(TRANSFORM velkari_front_end_files PREPEND ${VELKARI_FRONT_END_DIR}/ OUTPUT_VARIABLE velkari_front_end_paths)

set(velkari_embedded_cpp ${CMAKE_BINARY_DIR}/generated/web_server/embedded_files.cpp)
string(REPLACE ";" "|" velkari_front_end_arg "${velkari_front_end_files}")
add_custom_command(
  OUTPUT ${velkari_embedded_cpp}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${VELKARI_FRONT_END_DIR} "-DFILES=${velkari_front_end_arg}"
          -DOUTPUT=${velkari_embedded_cpp} -P ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake
  DEPENDS ${velkari_front_end_paths} ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake
  COMMENT "Embedding the front-end (${CMAKE_SOURCE_DIR}/front-end)"
  VERBATIM)

add_library(velkari_web_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/web_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${velkari_embedded_cpp})
target_link_libraries(velkari_web_server PUBLIC velkari_core velkari_docker)
