# RcptBridge's core without sockets: the listing lines, the status line, the protocol lines,
# and the list's rows and selection.
if(TARGET rcptbridge_core)
  kestrelon_test(test_rcptbridge_core ${CMAKE_CURRENT_LIST_DIR}/test_rcptbridge_core.cpp)
  target_link_libraries(test_rcptbridge_core PRIVATE rcptbridge_core)
endif()
