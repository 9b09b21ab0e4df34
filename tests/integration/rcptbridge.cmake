# RcptBridge against the IBM i stand-in's FTP server and a private cupsd whose queue prints to
# a socket of the test: the real program in print and list mode, and the form in-process for
# the operator's paths.
if(TARGET rcptbridge)
  kestrelon_test(test_rcptbridge ${CMAKE_CURRENT_LIST_DIR}/test_rcptbridge.cpp)
  target_link_libraries(test_rcptbridge PRIVATE rcptbridge_core kestrelon_hoststandin
    kestrelon_cupstest kestrelon_rcpttest)
  target_compile_definitions(test_rcptbridge PRIVATE RCPTBRIDGE_EXE="$<TARGET_FILE:rcptbridge>")
  add_dependencies(test_rcptbridge rcptbridge)
endif()
