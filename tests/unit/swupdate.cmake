# SwUpdate's core without a host: the log's block rules, the key that toggles log and picture,
# the missing update host, and the new program file's checks and its installation.
if(TARGET swupdate_core)
  kestrelon_test(test_swupdate_core ${CMAKE_CURRENT_LIST_DIR}/test_swupdate_core.cpp)
  target_link_libraries(test_swupdate_core PRIVATE swupdate_core)
endif()
