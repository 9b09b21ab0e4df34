# RcptBridge's window under the offscreen platform, in this process, against the IBM i
# stand-in and a private cupsd. Paths from this file's folder.
find_package(Qt6 REQUIRED COMPONENTS Test Widgets)
if(TARGET rcptbridge_gui)
  kestrelon_test(test_rcpt_window ${CMAKE_CURRENT_LIST_DIR}/test_rcpt_window.cpp)
  target_link_libraries(test_rcpt_window PRIVATE rcptbridge_gui kestrelon_hoststandin
    kestrelon_cupstest kestrelon_rcpttest Qt6::Test)
endif()
