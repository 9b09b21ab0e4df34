# The host access layer against the IBM i stand-in: sign-on, data queues, program calls and
# the setup lists. Paths from this file's folder, so the file can be included from any build
# folder.
kestrelon_test(test_hostlink_standin ${CMAKE_CURRENT_LIST_DIR}/test_hostlink_standin.cpp)
target_link_libraries(test_hostlink_standin PRIVATE kestrelon_hostlink kestrelon_hoststandin)

# The same against the stand-in's secure host servers, with certificates made at test time.
kestrelon_test(test_host_tls ${CMAKE_CURRENT_LIST_DIR}/test_host_tls.cpp)
target_link_libraries(test_host_tls PRIVATE kestrelon_hostlink kestrelon_hoststandin kestrelon_tlstest)
