# The host servers' client: its codecs byte for byte, the list rules, the values allowed into
# host command lines, and the socket layer against scripted peers on loopback. Paths from this
# file's folder, so the file can be included from any build folder.
kestrelon_test(test_hostlink_units
  ${CMAKE_CURRENT_LIST_DIR}/test_hostlink_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_hostlink_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_hostlink_objectlist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_hostlink_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_command_values.cpp
)
target_link_libraries(test_hostlink_units PRIVATE kestrelon_hostlink)
