# RcptBridge's setup dialog and the error dialog its host lists report to.
list(APPEND KESTRELON_SETUP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ErrInfoDialog.h
  ${CMAKE_CURRENT_LIST_DIR}/ErrInfoDialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RcptSetupDialog.h
  ${CMAKE_CURRENT_LIST_DIR}/RcptSetupDialog.cpp)
