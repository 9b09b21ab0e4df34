# The real padbridge executable, started in a sandbox of its own and driven over HTTP.
# Paths from this file's folder, so the file can be included from any build folder.
kestrelon_test(test_padbridge_http ${CMAKE_CURRENT_LIST_DIR}/test_padbridge_http.cpp)
target_link_libraries(test_padbridge_http PRIVATE padbridge_core PkgConfig::HTTPLIB
  pugixml::pugixml)
target_compile_definitions(test_padbridge_http PRIVATE PADBRIDGE_EXE="$<TARGET_FILE:padbridge>")
add_dependencies(test_padbridge_http padbridge)

# The transaction flows against the pin pad simulator, run inside the test process.
kestrelon_test(test_payment_flows ${CMAKE_CURRENT_LIST_DIR}/test_payment_flows.cpp)
target_link_libraries(test_payment_flows PRIVATE padbridge_core pinpad_sim_core PkgConfig::HTTPLIB
  pugixml::pugixml kestrelon_cupstest)
target_compile_definitions(test_payment_flows PRIVATE PADBRIDGE_EXE="$<TARGET_FILE:padbridge>")
add_dependencies(test_payment_flows padbridge)

# The real padbridge under hostile clients, from peer addresses of their own.
kestrelon_test(test_http_hostile ${CMAKE_CURRENT_LIST_DIR}/test_http_hostile.cpp)
target_compile_definitions(test_http_hostile PRIVATE PADBRIDGE_EXE="$<TARGET_FILE:padbridge>")
add_dependencies(test_http_hostile padbridge)

# The HTTPS listener in this process: handshakes, their deadline, the files that must stop it.
kestrelon_test(test_intake_tls ${CMAKE_CURRENT_LIST_DIR}/test_intake_tls.cpp)
target_link_libraries(test_intake_tls PRIVATE padbridge_core kestrelon_tlstest)

# The real padbridge's door: its allow-list and HTTPS, against the pin pad simulator.
kestrelon_test(test_intake_access ${CMAKE_CURRENT_LIST_DIR}/test_intake_access.cpp)
target_link_libraries(test_intake_access PRIVATE pinpad_sim_core kestrelon_tlstest)
target_compile_definitions(test_intake_access PRIVATE PADBRIDGE_EXE="$<TARGET_FILE:padbridge>")
add_dependencies(test_intake_access padbridge)

# What the real padbridge logs of card numbers, line breaks and signatures, and its daily cap.
kestrelon_test(test_log_safety ${CMAKE_CURRENT_LIST_DIR}/test_log_safety.cpp)
target_link_libraries(test_log_safety PRIVATE padbridge_core pinpad_sim_core PkgConfig::HTTPLIB)
target_compile_definitions(test_log_safety PRIVATE PADBRIDGE_EXE="$<TARGET_FILE:padbridge>")
add_dependencies(test_log_safety padbridge)

# The payment journal end to end: replay to a host that retries, payments in doubt after a
# kill, a void after a restart.
kestrelon_test(test_payment_journal ${CMAKE_CURRENT_LIST_DIR}/test_payment_journal.cpp)
target_link_libraries(test_payment_journal PRIVATE padbridge_core pinpad_sim_core
  PkgConfig::HTTPLIB)
target_compile_definitions(test_payment_journal PRIVATE PADBRIDGE_EXE="$<TARGET_FILE:padbridge>")
add_dependencies(test_payment_journal padbridge)

# The journal under a crash loop: padbridge killed at random points of 200 sales and started
# again, and a host that sends each unanswered sale once more.
kestrelon_test(test_payment_crash_loop ${CMAKE_CURRENT_LIST_DIR}/test_payment_crash_loop.cpp)
target_link_libraries(test_payment_crash_loop PRIVATE padbridge_core pinpad_sim_core
  PkgConfig::HTTPLIB)
target_compile_definitions(test_payment_crash_loop PRIVATE
  PADBRIDGE_EXE="$<TARGET_FILE:padbridge>")
add_dependencies(test_payment_crash_loop padbridge)
