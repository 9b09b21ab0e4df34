# The host servers' client (data streams, sign-on, data queues, program calls, object list).
set(KESTRELON_HOSTLINK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/HostText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostStreams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostPassword.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostTls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostSystem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ObjectList.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/ftp_sources.cmake)
