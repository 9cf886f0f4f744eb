# Unpacks the Windows .zip the windows workflow made, as a user would, and
# checks it: the executable, the docs, the examples and the licence are
# there, and the executable runs an example alone (under `EMULATOR`, wine
# here), no DLL beside it.
# Usage: cmake -DPACKAGES=build/windows/packages "-DEMULATOR=env WINEPREFIX=... wine"
#        -P check_zip.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB zips ${PACKAGES}/duostack-*-windows-x64.zip)
list(LENGTH zips count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one duostack .zip in ${PACKAGES}, found ${count}: ${zips}")
endif()
set(root ${PACKAGES}/check-root)
file(REMOVE_RECURSE ${root})
file(MAKE_DIRECTORY ${root})
file(ARCHIVE_EXTRACT INPUT ${zips} DESTINATION ${root})
file(GLOB top LIST_DIRECTORIES true ${root}/*)
list(LENGTH top count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one folder at the top of the .zip, found: ${top}")
endif()

foreach(file duostack.exe README.md LICENSE docs/language.md docs/editors.md examples/hello.txt)
  if(NOT EXISTS ${top}/${file})
    message(FATAL_ERROR "not in the .zip: ${file}")
  endif()
endforeach()
file(GLOB dlls ${top}/*.dll)
if(dlls)
  message(FATAL_ERROR "the .zip carries DLLs, duostack.exe should run alone: ${dlls}")
endif()

separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(
  COMMAND ${emulator} ${top}/duostack.exe -p ${top}/examples/hello.txt
  OUTPUT_VARIABLE output
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT output STREQUAL "Hello, world!")
  message(FATAL_ERROR "the packaged executable gave status ${status} and output '${output}'")
endif()
message(STATUS "${zips}: the executable, docs and examples, and it runs")
