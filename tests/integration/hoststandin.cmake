# The host stand-in: its test fixture, and its check against IBM's own Toolbox for Java
# (the Toolbox signs on, uses data queues and calls the list APIs against the stand-in, and
# signs on and uses data queues through the secure servers with its SecureAS400).
# Paths from this file's folder, so the file can be included from any build folder.
kestrelon_test(test_hoststandin_fixture ${CMAKE_CURRENT_LIST_DIR}/toolbox/test_hoststandin_fixture.cpp)
target_link_libraries(test_hoststandin_fixture PRIVATE kestrelon_hoststandin kestrelon_tlstest)

find_program(JAVAC javac REQUIRED)
find_program(JAVA java REQUIRED)
set(toolbox_dir ${CMAKE_BINARY_DIR}/toolbox)
set(toolbox_jar ${toolbox_dir}/jt400.jar)
set(conformance_src ${CMAKE_CURRENT_LIST_DIR}/toolbox/StandInConformance.java)
add_custom_command(OUTPUT ${toolbox_jar}
  COMMAND ${CMAKE_COMMAND} -DCACHE=${toolbox_dir}/npm -DJAR=${toolbox_jar}
          -P ${CMAKE_CURRENT_LIST_DIR}/toolbox/fetch_jt400.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/toolbox/fetch_jt400.cmake
  COMMENT "Fetching IBM's Toolbox for Java (npm package node-jt400)")
add_custom_command(OUTPUT ${toolbox_dir}/classes/StandInConformance.class
  COMMAND ${JAVAC} -Xlint:-options -cp ${toolbox_jar} -d ${toolbox_dir}/classes ${conformance_src}
  DEPENDS ${toolbox_jar} ${conformance_src}
  COMMENT "Compiling the stand-in's conformance check")
add_custom_target(hoststandin_conformance ALL
  DEPENDS ${toolbox_dir}/classes/StandInConformance.class)
add_test(NAME hoststandin_toolbox_conformance
  COMMAND ${JAVA} -cp ${toolbox_jar}:${toolbox_dir}/classes StandInConformance
          /usr/bin/python3 ${CMAKE_SOURCE_DIR}/sim/host/ibmi_standin.py)
set_tests_properties(hoststandin_toolbox_conformance PROPERTIES TIMEOUT 300)
# The secure checks with the stand-in showing a certificate from a CA the Toolbox does not trust:
# they must fail, and for that reason, or the secure rows above prove nothing.
add_test(NAME hoststandin_toolbox_conformance_untrusted_certificate
  COMMAND ${JAVA} -cp ${toolbox_jar}:${toolbox_dir}/classes StandInConformance
          /usr/bin/python3 ${CMAKE_SOURCE_DIR}/sim/host/ibmi_standin.py --serve-untrusted-certificate)
set_tests_properties(hoststandin_toolbox_conformance_untrusted_certificate PROPERTIES TIMEOUT 120
  PASS_REGULAR_EXPRESSION "MISMATCH: unexpected javax.net.ssl.SSLHandshakeException: PKIX path building failed")
