# The host FTP session: its command lines, and the session against the host's FTP stand-in and
# against hosts that go silent or hang up. Paths from this file's folder, so the file can be
# included from any build folder.
kestrelon_test(test_host_ftp ${CMAKE_CURRENT_LIST_DIR}/test_host_ftp.cpp)
target_link_libraries(test_host_ftp PRIVATE kestrelon_hostlink kestrelon_hoststandin)
