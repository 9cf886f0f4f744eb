# Installs the build into a scratch prefix and checks what lands there.
# Usage: cmake -DBUILD_DIR=... -DPREFIX=... -DBINDIR=... -DMANDIR=... -DDOCDIR=...
#        -DEXE=duostack[.exe] [-DEMULATOR=what runs it] -P check_install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  OUTPUT_QUIET
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed with status ${status}")
endif()
foreach(file
    ${BINDIR}/${EXE}
    ${MANDIR}/man1/duostack.1
    ${DOCDIR}/README.md
    ${DOCDIR}/language.md
    ${DOCDIR}/repl.md
    ${DOCDIR}/debugger.md
    ${DOCDIR}/editors.md
    ${DOCDIR}/examples/hello.txt)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The suite's no-jit pass (tests/support/test_pass.h) runs this binary
# without machine code as well.
set(tier_flag)
if(NOT "$ENV{DUOSTACK_TEST_NO_JIT}" STREQUAL "" AND NOT "$ENV{DUOSTACK_TEST_NO_JIT}" STREQUAL "0")
  set(tier_flag --no-jit)
endif()
execute_process(
  COMMAND ${EMULATOR} ${PREFIX}/${BINDIR}/${EXE} ${tier_flag} -p ${PREFIX}/${DOCDIR}/examples/hello.txt
  OUTPUT_VARIABLE output
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT output STREQUAL "Hello, world!")
  message(FATAL_ERROR "the installed binary gave status ${status} and output '${output}'")
endif()
file(REMOVE_RECURSE ${PREFIX})
