# SwUpdate's window under the offscreen platform, in this process, against the IBM i
# stand-in's update folder. Paths from this file's folder.
find_package(Qt6 REQUIRED COMPONENTS Test Widgets)
if(TARGET swupdate_gui)
  kestrelon_test(test_swupdate_window ${CMAKE_CURRENT_LIST_DIR}/test_swupdate_window.cpp)
  target_link_libraries(test_swupdate_window PRIVATE swupdate_gui kestrelon_hoststandin
    kestrelon_swupdatetest Qt6::Test)
endif()
