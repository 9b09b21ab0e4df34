# Every program refuses a drive folder that another account owns or may write to: the real
# programs, each in a sandbox of its own. Paths from this file's folder.
if(TARGET rcptbridge AND TARGET swupdate)
  kestrelon_test(test_drive_folder ${CMAKE_CURRENT_LIST_DIR}/test_drive_folder.cpp)
  target_link_libraries(test_drive_folder PRIVATE kestrelon_rcpttest kestrelon_swupdatetest)
  target_compile_definitions(test_drive_folder PRIVATE
    PADBRIDGE_EXE="$<TARGET_FILE:padbridge>"
    RCPTBRIDGE_EXE="$<TARGET_FILE:rcptbridge>"
    SWUPDATE_EXE="$<TARGET_FILE:swupdate>")
  add_dependencies(test_drive_folder padbridge rcptbridge swupdate)
endif()
