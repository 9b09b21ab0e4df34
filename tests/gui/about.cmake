# The About box under the offscreen platform, reading the version information of built
# programs (version_probe comes from unit/version.cmake).
find_package(Qt6 REQUIRED COMPONENTS Test Widgets)
kestrelon_test(test_about ${CMAKE_CURRENT_LIST_DIR}/test_about.cpp)
target_link_libraries(test_about PRIVATE kestrelon_config_gui Qt6::Test)
add_dependencies(test_about padbridge version_probe)
target_compile_definitions(test_about PRIVATE
  PADBRIDGE_EXE="$<TARGET_FILE:padbridge>"
  VERSION_PROBE_EXE="$<TARGET_FILE:version_probe>")
