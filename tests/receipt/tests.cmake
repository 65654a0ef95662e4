# The receipt composer: its pure parts against the static library, the C
# interface and the JSON reader through OrvanPrint.
set(ORVAN_RECEIPT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
function(orvan_receipt_test name)
  if(EXISTS ${ORVAN_RECEIPT_TEST_DIR}/${name}.cpp)
    orvan_add_gtest(${name} SOURCES ${ORVAN_RECEIPT_TEST_DIR}/${name}.cpp ${ARGN})
    target_link_libraries(${name} PRIVATE orvan_receipt)
  endif()
endfunction()
orvan_receipt_test(encoding_tests)
orvan_receipt_test(barcode_tests)
orvan_receipt_test(qr_tests)
orvan_receipt_test(image_tests)
orvan_receipt_test(composer_tests)
orvan_receipt_test(receipt_json_tests)
if(TARGET receipt_json_tests)
  target_compile_definitions(receipt_json_tests PRIVATE ORVAN_RECEIPT_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
endif()
# Through the shared library's C interface, as callers see it.
foreach(t composer_tests receipt_json_tests)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE OrvanPrint orvan_header_only)
  endif()
endforeach()
# libqrencode is the QR oracle: what it can encode at version 40 is what a
# symbol can hold.
find_library(ORVAN_QRENCODE_LIB qrencode REQUIRED)
if(TARGET qr_tests)
  target_link_libraries(qr_tests PRIVATE ${ORVAN_QRENCODE_LIB})
endif()
# The checked-in tables are what the charmaps give today.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND AND EXISTS /usr/share/i18n/charmaps/GB18030.gz)
  add_test(NAME codepage_tables_generated
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen_codepages.py --check)
  set_tests_properties(codepage_tables_generated PROPERTIES LABELS encoding_tests TIMEOUT 60)
endif()
