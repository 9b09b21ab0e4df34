# The host FTP session: its command lines, and the session against the host's FTP stand-in and
# against hosts that go silent or hang up. Paths from this file's folder, so the file can be
# included from any build folder.
kestrelon_test(test_host_ftp ${CMAKE_CURRENT_LIST_DIR}/test_host_ftp.cpp)
target_link_libraries(test_host_ftp PRIVATE kestrelon_hostlink kestrelon_hoststandin)

# FTP over TLS: the programs' conversations with a host that requires it, and the hosts a secure
# session refuses.
if(TARGET rcptbridge AND TARGET swupdate)
  kestrelon_test(test_ftp_tls ${CMAKE_CURRENT_LIST_DIR}/test_ftp_tls.cpp)
  target_link_libraries(test_ftp_tls PRIVATE kestrelon_hostlink kestrelon_hoststandin
    kestrelon_config kestrelon_tlstest kestrelon_cupstest kestrelon_rcpttest
    kestrelon_swupdatetest)
  target_compile_definitions(test_ftp_tls PRIVATE PADBRIDGE_EXE="$<TARGET_FILE:padbridge>"
    RCPTBRIDGE_EXE="$<TARGET_FILE:rcptbridge>" SWUPDATE_EXE="$<TARGET_FILE:swupdate>")
  add_dependencies(test_ftp_tls padbridge rcptbridge swupdate)
endif()
