# PadBridge with its host: FTP registration and data-queue intake against the IBM i stand-in.
kestrelon_test(test_padbridge_host ${CMAKE_CURRENT_LIST_DIR}/test_padbridge_host.cpp)
target_link_libraries(test_padbridge_host PRIVATE padbridge_core pinpad_sim_core
  kestrelon_hoststandin kestrelon_hostlink kestrelon_tlstest)
target_compile_definitions(test_padbridge_host PRIVATE PADBRIDGE_EXE="$<TARGET_FILE:padbridge>")
add_dependencies(test_padbridge_host padbridge)
