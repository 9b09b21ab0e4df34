kestrelon_test(test_padbridge_units
  ${CMAKE_CURRENT_LIST_DIR}/test_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_activity_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_answers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_allow_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_log_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_payment_journal.cpp
)
target_link_libraries(test_padbridge_units PRIVATE padbridge_core)

kestrelon_test(test_request_walk ${CMAKE_CURRENT_LIST_DIR}/test_request_walk.cpp)
target_link_libraries(test_request_walk PRIVATE padbridge_core pugixml::pugixml)

kestrelon_test(test_startup ${CMAKE_CURRENT_LIST_DIR}/test_startup.cpp)
target_link_libraries(test_startup PRIVATE padbridge_core)

kestrelon_test(test_batch_close ${CMAKE_CURRENT_LIST_DIR}/test_batch_close.cpp)
target_link_libraries(test_batch_close PRIVATE padbridge_core)

kestrelon_test(test_console ${CMAKE_CURRENT_LIST_DIR}/test_console.cpp)
target_link_libraries(test_console PRIVATE padbridge_core pinpad_sim_core)

kestrelon_test(test_http_reader ${CMAKE_CURRENT_LIST_DIR}/test_http_reader.cpp)
target_link_libraries(test_http_reader PRIVATE padbridge_core)

kestrelon_test(test_signature ${CMAKE_CURRENT_LIST_DIR}/test_signature.cpp)
target_link_libraries(test_signature PRIVATE padbridge_core)
target_compile_definitions(test_signature PRIVATE
  PADBRIDGE_PLACEHOLDER="${CMAKE_SOURCE_DIR}/padbridge/NOSIG.BMP")
