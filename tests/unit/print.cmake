# The print layer: codecs without a printing system, and the printer object and the setup store
# against a private cupsd per test. Paths from this file's folder, so the file can be included
# from any build folder.
kestrelon_test(test_printer_setup_codecs ${CMAKE_CURRENT_LIST_DIR}/test_printer_setup_codecs.cpp)
target_link_libraries(test_printer_setup_codecs PRIVATE kestrelon_print)

kestrelon_test(test_printer_cups ${CMAKE_CURRENT_LIST_DIR}/../integration/test_printer_cups.cpp)
target_link_libraries(test_printer_cups PRIVATE kestrelon_print kestrelon_cupstest)

kestrelon_test(test_printer_cups_setup
  ${CMAKE_CURRENT_LIST_DIR}/../integration/test_printer_cups_setup.cpp)
target_link_libraries(test_printer_cups_setup PRIVATE kestrelon_print kestrelon_cupstest)

# The signature's pages from the state object, against a private cupsd.
kestrelon_test(test_signature_pages
  ${CMAKE_CURRENT_LIST_DIR}/../integration/test_signature_pages.cpp)
target_link_libraries(test_signature_pages PRIVATE padbridge_core kestrelon_print kestrelon_cupstest)
target_compile_definitions(test_signature_pages PRIVATE
  PADBRIDGE_PLACEHOLDER="${CMAKE_SOURCE_DIR}/padbridge/NOSIG.BMP"
  PADBRIDGE_EXE="$<TARGET_FILE:padbridge>")
add_dependencies(test_signature_pages padbridge)
