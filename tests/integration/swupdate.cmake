# SwUpdate against the IBM i stand-in's update folder: the real program in a sandbox beside a
# script standing in for the program it updates, and its form in this process where a test
# sets a cap of its own. Paths from this file's folder.
if(TARGET swupdate)
  kestrelon_test(test_swupdate ${CMAKE_CURRENT_LIST_DIR}/test_swupdate.cpp)
  target_link_libraries(test_swupdate PRIVATE kestrelon_hoststandin kestrelon_swupdatetest
    swupdate_core)
  target_compile_definitions(test_swupdate PRIVATE SWUPDATE_EXE="$<TARGET_FILE:swupdate>")
  add_dependencies(test_swupdate swupdate)
endif()
