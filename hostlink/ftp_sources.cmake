# The host's FTP session and its command lines, with the check of the values put into them.
set(KESTRELON_HOSTLINK_FTP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Ftp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CommandValue.cpp
)
