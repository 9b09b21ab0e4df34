# PadBridge's main window under the offscreen platform, in this process, against the pin pad
# simulator. Paths from this file's folder, so the file can be included from any build folder.
find_package(Qt6 REQUIRED COMPONENTS Test Widgets)
if(TARGET padbridge_gui)
  kestrelon_test(test_main_window ${CMAKE_CURRENT_LIST_DIR}/test_main_window.cpp)
  target_link_libraries(test_main_window PRIVATE padbridge_gui pinpad_sim_core PkgConfig::HTTPLIB
    kestrelon_cupstest Qt6::Test)
  target_compile_definitions(test_main_window PRIVATE PADBRIDGE_EXE="$<TARGET_FILE:padbridge>")
  add_dependencies(test_main_window padbridge)
endif()
