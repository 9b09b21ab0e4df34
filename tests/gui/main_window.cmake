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

# Pictures of the windows for the README (scripts/screenshots.sh runs it under Xvfb); not a test.
if(TARGET padbridge_gui AND TARGET kestrelon_config_gui AND TARGET kestrelon_print_gui AND
   TARGET rcptbridge_gui AND TARGET swupdate_gui)
  add_executable(window_screenshots ${CMAKE_CURRENT_LIST_DIR}/window_screenshots.cpp)
  target_link_libraries(window_screenshots PRIVATE padbridge_gui rcptbridge_gui swupdate_gui
    kestrelon_config_gui
    kestrelon_print_gui pinpad_sim_core kestrelon_hoststandin kestrelon_cupstest
    kestrelon_testsupport)
  target_compile_definitions(window_screenshots PRIVATE PADBRIDGE_EXE="$<TARGET_FILE:padbridge>")
  add_dependencies(window_screenshots padbridge)
endif()
