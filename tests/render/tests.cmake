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
