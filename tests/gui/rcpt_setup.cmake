# RcptBridge's setup dialog and its host error dialog under the offscreen platform, with the
# IBM i stand-in for the host lists. Paths from this file's folder, so the file can be
# included from any build folder.
find_package(Qt6 REQUIRED COMPONENTS Test Widgets)
if(TARGET kestrelon_config_gui AND EXISTS ${CMAKE_SOURCE_DIR}/config/gui/RcptSetupDialog.cpp)
  kestrelon_test(test_rcpt_setup_dialog ${CMAKE_CURRENT_LIST_DIR}/test_rcpt_setup_dialog.cpp)
  target_link_libraries(test_rcpt_setup_dialog PRIVATE kestrelon_config_gui kestrelon_hoststandin
    Qt6::Test)
endif()
