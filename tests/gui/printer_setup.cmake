# The printer setup dialog under the offscreen platform, against a private cupsd. Paths from
# this file's folder, so the file can be included from any build folder.
find_package(Qt6 REQUIRED COMPONENTS Test Widgets)
if(TARGET kestrelon_print_gui)
  kestrelon_test(test_printer_setup_dialog ${CMAKE_CURRENT_LIST_DIR}/test_printer_setup_dialog.cpp)
  target_link_libraries(test_printer_setup_dialog PRIVATE kestrelon_print_gui kestrelon_cupstest
    Qt6::Test)
endif()
