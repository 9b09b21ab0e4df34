# PadBridge's setup dialog: host, library, sign-on, intake mode and the operating options.
set(KESTRELON_SETUP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/HostListWork.h
  ${CMAKE_CURRENT_LIST_DIR}/HostListWork.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SetupDialog.h
  ${CMAKE_CURRENT_LIST_DIR}/SetupDialog.cpp)
