# SwUpdate's core without a host: the log's block rules, the key that toggles log and picture,
# the missing update host, the listing lines a size is read from, and the new program file's
# checks and its installation; and the update signature against keys made at test time.
if(TARGET swupdate_core)
  kestrelon_test(test_swupdate_core ${CMAKE_CURRENT_LIST_DIR}/test_swupdate_core.cpp)
  target_link_libraries(test_swupdate_core PRIVATE swupdate_core)

  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  kestrelon_test(test_update_signature ${CMAKE_CURRENT_LIST_DIR}/test_update_signature.cpp)
  target_link_libraries(test_update_signature PRIVATE swupdate_core OpenSSL::Crypto)
endif()
