# The pin pad simulator: record parsing, answer rules, and the server over loopback sockets.
# Paths from this file's folder, so the file can be included from any build folder.
kestrelon_test(test_pinpad_sim ${CMAKE_CURRENT_LIST_DIR}/test_pinpad_sim.cpp)
target_link_libraries(test_pinpad_sim PRIVATE pinpad_sim_core)
# One case starts the executable itself.
add_dependencies(test_pinpad_sim pinpad-sim)
target_compile_definitions(test_pinpad_sim PRIVATE PINPAD_SIM_EXE="$<TARGET_FILE:pinpad-sim>")
