# The interface's checks beyond its unit tests, added where the tests are enabled.
set(UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(UI_DIST ${CMAKE_BINARY_DIR}/ui/dist)
# The interface stays small: JS + CSS under 80 KB after gzip -9.
find_program(NODE node REQUIRED)
add_test(NAME ui_size_budget COMMAND ${NODE} ${UI_DIR}/size-budget.mjs ${UI_DIST} 40 160)
set_tests_properties(ui_size_budget PROPERTIES LABELS ui)

# The built page in Debian's Chromium with a fake bridge (screenshots into build/e2e), and the board
# pictures' SVG checked by xmllint and turned into PNGs by rsvg-convert.
# Three groups as three tests, so they run side by side.
foreach(group shell views settings-boards-flash)
  add_test(NAME ui_pages_${group} COMMAND ${NODE} ${UI_DIR}/page-tests/pages.mjs ${UI_DIST} ${CMAKE_BINARY_DIR}/e2e ${group}
    WORKING_DIRECTORY ${UI_DIR})
  set_tests_properties(ui_pages_${group} PROPERTIES LABELS ui)
endforeach()
add_test(NAME ui_board_art COMMAND ${CMAKE_COMMAND} -DUI_DIR=${UI_DIR} -DOUT=${CMAKE_BINARY_DIR}/e2e/boards
  -P ${UI_DIR}/page-tests/board-art.cmake)
set_tests_properties(ui_board_art PROPERTIES LABELS ui)

# The built page's fonts read back with fontTools: a glyph for each key-legend code point, the text
# font's weights and Latin coverage, and its licence.
add_test(NAME ui_fonts COMMAND /usr/bin/python3 ${UI_DIR}/tools/fonts_test.py ${UI_DIST}/fonts)
set_tests_properties(ui_fonts PROPERTIES LABELS ui)

# The built page without the desktop app under `vite preview`, keyboards through a stand-in for the
# browser's HID interface, in Debian's Chromium.
add_test(NAME ui_browser_pages COMMAND ${NODE} ${UI_DIR}/page-tests/browser.mjs ${UI_DIST} ${CMAKE_BINARY_DIR}/e2e/browser
  WORKING_DIRECTORY ${UI_DIR})
set_tests_properties(ui_browser_pages PROPERTIES LABELS ui)

# The page's modules import one another in one direction only: dependency-cruiser refuses a cycle
# (.dependency-cruiser.cjs), from the packages the build installed.
add_test(NAME ui_import_cycles COMMAND ${UI_DIR}/node_modules/.bin/depcruise --config .dependency-cruiser.cjs src
  WORKING_DIRECTORY ${UI_DIR})
set_tests_properties(ui_import_cycles PROPERTIES LABELS ui)
