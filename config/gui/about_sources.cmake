# The About box, with the program's icon compiled in; the form thread of the small programs' windows.
qt6_add_resources(KESTRELON_ABOUT_RESOURCES ${CMAKE_CURRENT_LIST_DIR}/about.qrc)
set(KESTRELON_ABOUT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/AboutBox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AboutBox.h
  ${CMAKE_CURRENT_LIST_DIR}/FormThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FormThread.h
  ${KESTRELON_ABOUT_RESOURCES}
)
