# Formats the man page with every groff warning on and fails on any message,
# since groff itself exits 0 after warnings.
# Usage: cmake -DGROFF=<groff> -DPAGE=<page> -P check_man_page.cmake
execute_process(
  COMMAND ${GROFF} -ww -man -Tutf8 ${PAGE}
  OUTPUT_QUIET
  ERROR_VARIABLE messages
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT messages STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE} (status ${status}):\n${messages}")
endif()
