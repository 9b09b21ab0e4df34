# PadBridge's update check against the stand-in's update folder, and the hand-over to swupdate:
# the real programs in a sandbox. `update_probe` plays the newly published padbridge: a program
# file that carries another version and answers --version with it.
add_executable(update_probe ${CMAKE_CURRENT_LIST_DIR}/update_probe.cpp)
target_link_libraries(update_probe PRIVATE kestrelon_config)
kestrelon_version_info(update_probe FILE_VERSION 2.0.10.0)

kestrelon_test(test_update_check ${CMAKE_CURRENT_LIST_DIR}/test_update_check.cpp)
target_link_libraries(test_update_check PRIVATE kestrelon_hoststandin kestrelon_config)
target_compile_definitions(test_update_check PRIVATE
  PADBRIDGE_EXE="$<TARGET_FILE:padbridge>"
  UPDATE_PROBE_EXE="$<TARGET_FILE:update_probe>"
  $<$<TARGET_EXISTS:swupdate>:SWUPDATE_EXE="$<TARGET_FILE:swupdate>">)
add_dependencies(test_update_check padbridge update_probe)
if(TARGET swupdate)
  add_dependencies(test_update_check swupdate)
endif()
