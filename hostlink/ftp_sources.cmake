# The host's FTP session and its command lines.
set(KESTRELON_HOSTLINK_FTP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Ftp.cpp
)
