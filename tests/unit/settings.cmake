# Paths from this file's folder, so the file can be included from any build folder.
kestrelon_test(test_settings ${CMAKE_CURRENT_LIST_DIR}/test_settings.cpp)
target_link_libraries(test_settings PRIVATE kestrelon_config)

# A second process for the shared-file test: it writes its own keys into the same file.
add_executable(settings_writer ${CMAKE_CURRENT_LIST_DIR}/settings_writer.cpp)
target_link_libraries(settings_writer PRIVATE kestrelon_config)
add_dependencies(test_settings settings_writer)
target_compile_definitions(test_settings PRIVATE SETTINGS_WRITER="$<TARGET_FILE:settings_writer>")

# The drive folder: its default and the folders the programs refuse.
kestrelon_test(test_paths ${CMAKE_CURRENT_LIST_DIR}/test_paths.cpp)
target_link_libraries(test_paths PRIVATE kestrelon_config)
