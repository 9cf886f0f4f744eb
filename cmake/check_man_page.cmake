# Formats the man page with every groff warning on and fails on any message,
# since groff itself exits 0 after warnings. It is formatted in the C locale
# for both devices man may pick: ASCII, as `LANG=C man` renders it (where a
# character outside ASCII has no glyph), and UTF-8.
# Usage: cmake -DGROFF=<groff> -DPAGE=<page> -P check_man_page.cmake
foreach(device ascii utf8)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LANG=C LC_ALL=C ${GROFF} -ww -man -T${device} ${PAGE}
    OUTPUT_QUIET
    ERROR_VARIABLE messages
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT messages STREQUAL "")
    message(FATAL_ERROR "groff -T${device} on ${PAGE} (status ${status}):\n${messages}")
  endif()
endforeach()
