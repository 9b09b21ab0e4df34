# PadBridge's main window, its console and tray icon, and the Qt side of the UI port.
set(PADBRIDGE_GUI_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/FormWorker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InDoubtDialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InDoubtDialog.h
  ${CMAKE_CURRENT_LIST_DIR}/MainWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindow.h
  ${CMAKE_CURRENT_LIST_DIR}/QtUi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QtUi.h
  ${CMAKE_CURRENT_LIST_DIR}/SignatureView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SignatureView.h
)
