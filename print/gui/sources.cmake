# The printer setup dialog.
set(KESTRELON_PRINT_GUI_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/PrinterSetupDialog.cpp
)
