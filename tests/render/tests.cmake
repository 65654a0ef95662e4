# The renderer: dots, text layer and report of small jobs, composed
# receipts read back, and hostile input. Built only where the renderer is
# (its fonts and FreeType are there).
if(TARGET orvan_render)
  find_package(Freetype REQUIRED)
  find_package(PNG REQUIRED)
  orvan_add_gtest(render_tests SOURCES render/render_tests.cpp TIMEOUT 300)
  target_link_libraries(render_tests PRIVATE orvan_render orvan_receipt Freetype::Freetype PNG::PNG)
  # The font read straight with FreeType is the oracle for the generated glyphs.
  target_compile_definitions(render_tests PRIVATE ORVAN_FONT_A="${ORVAN_FONT_A}" ORVAN_FONT_B="${ORVAN_FONT_B}")
endif()

# Barcodes and QR codes as drawn, read back by a scanner we did not write.
find_path(ORVAN_ZBAR_INCLUDE zbar.h)
find_library(ORVAN_ZBAR_LIB zbar)
if(TARGET orvan_render AND ORVAN_ZBAR_INCLUDE AND ORVAN_ZBAR_LIB)
  orvan_add_gtest(symbols_tests SOURCES render/symbols_tests.cpp TIMEOUT 300)
  target_include_directories(symbols_tests PRIVATE ${ORVAN_ZBAR_INCLUDE})
  target_link_libraries(symbols_tests PRIVATE orvan_render orvan_receipt ${ORVAN_ZBAR_LIB})
endif()

# End-to-end oracles: receipts composed by OrvanReceipt or by a peer encoder
# from npm, printed to the simulator, drawn by it and read back by zbarimg
# and tesseract. A program missing here fails its test, naming the package
# that brings it: these oracles are the proof that the pictures are right,
# so they never skip.
if(TARGET orvan_render)
  foreach(program zbarimg tesseract node npm)
    string(TOUPPER ${program} upper)
    find_program(ORVAN_ORACLE_${upper} ${program})
    if(ORVAN_ORACLE_${upper})
      set(oracle_${program} "${ORVAN_ORACLE_${upper}}")
    else()
      set(oracle_${program} "")
    endif()
  endforeach()
  orvan_add_gtest(oracle_tests SOURCES render/oracle_tests.cpp tools/run_tool.cpp LIBS OrvanPrint TIMEOUT 300)
  target_compile_definitions(oracle_tests PRIVATE ${ORVAN_TOOL_PATHS}
    ORVAN_ZBARIMG="${oracle_zbarimg}" ORVAN_TESSERACT="${oracle_tesseract}"
    ORVAN_NODE="${oracle_node}" ORVAN_NPM="${oracle_npm}"
    ORVAN_ORACLE_PEER="${CMAKE_CURRENT_SOURCE_DIR}/render/oracle_peer")
  target_include_directories(oracle_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  find_package(PNG REQUIRED)
  target_link_libraries(oracle_tests PRIVATE util PNG::PNG)
  add_dependencies(oracle_tests orvanprn orvan-printer-sim)
endif()
