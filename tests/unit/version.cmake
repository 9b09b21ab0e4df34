# Version information read back from built programs and from damaged ELF images. Paths from
# this file's folder, so the file can be included from any build folder.
kestrelon_test(test_version ${CMAKE_CURRENT_LIST_DIR}/test_version.cpp)
target_link_libraries(test_version PRIVATE kestrelon_config)

# A program that declares a description as well (padbridge declares none); the text has a
# non-ASCII letter and quotes, which the build must carry through unchanged.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/version_probe.cpp "int main() { return 0; }\n")
add_executable(version_probe ${CMAKE_CURRENT_BINARY_DIR}/version_probe.cpp)
kestrelon_version_info(version_probe FILE_VERSION 1.2.3.4 FILE_DESCRIPTION "Kestrelon Prüfung \"probe\"")

add_dependencies(test_version padbridge version_probe)
target_compile_definitions(test_version PRIVATE
  PADBRIDGE_EXE="$<TARGET_FILE:padbridge>"
  VERSION_PROBE_EXE="$<TARGET_FILE:version_probe>"
  TEST_VERSION_EXE="$<TARGET_FILE:test_version>")
