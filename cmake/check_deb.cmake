# Unpacks the .deb the package preset made into a scratch root, as dpkg
# would install it, and checks it: the binary runs an example, its man page
# formats with man, the docs and examples are there, and every shared
# library the binary needs or opens is declared as a dependency.
# Usage: cmake -DPACKAGES=build/package/packages -P check_deb.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB debs ${PACKAGES}/duostack_*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one duostack .deb in ${PACKAGES}, found ${count}: ${debs}")
endif()
set(root ${PACKAGES}/check-root)
file(REMOVE_RECURSE ${root})
execute_process(COMMAND dpkg-deb -x ${debs} ${root} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x ${debs} failed with status ${status}")
endif()

foreach(file
    usr/bin/duostack
    usr/share/man/man1/duostack.1
    usr/share/doc/duostack/README.md
    usr/share/doc/duostack/LICENSE
    usr/share/doc/duostack/language.md
    usr/share/doc/duostack/editors.md
    usr/share/doc/duostack/examples/hello.txt)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "not in the package: ${file}")
  endif()
endforeach()

execute_process(
  COMMAND ${root}/usr/bin/duostack -p ${root}/usr/share/doc/duostack/examples/hello.txt
  OUTPUT_VARIABLE output
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT output STREQUAL "Hello, world!")
  message(FATAL_ERROR "the packaged binary gave status ${status} and output '${output}'")
endif()

execute_process(
  COMMAND man -P cat -l ${root}/usr/share/man/man1/duostack.1
  OUTPUT_VARIABLE page
  ERROR_VARIABLE page_errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT page MATCHES "NAME\n +duostack - ")
  message(FATAL_ERROR "man -l of the packaged page gave status ${status}: ${page_errors}${page}")
endif()

# Each library the binary needs, by the package that has it on this
# machine, must be among the declared dependencies.
execute_process(COMMAND dpkg-deb -f ${debs} Depends OUTPUT_VARIABLE depends
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE " *\\([^)]*\\)" "" declared "${depends}")
string(REPLACE ", " ";" declared "${declared}")
execute_process(COMMAND ldd ${root}/usr/bin/duostack OUTPUT_VARIABLE libraries)
string(REGEX MATCHALL "[^\t\n ]+ => /[^ \n]+" libraries "${libraries}")
# Only what the binary itself links: libedit's own needs are libedit2's.
execute_process(COMMAND readelf -d ${root}/usr/bin/duostack OUTPUT_VARIABLE dynamic)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" needed "${needed}")
# Every library linked is loaded at every start (libm alone was a seventh
# of an empty run): the C library is the only one.
set(beyond_libc ${needed})
list(FILTER beyond_libc EXCLUDE REGEX "^(libc\\.so\\.[0-9]+|ld-linux.*)$")
if(beyond_libc)
  message(FATAL_ERROR "the binary links ${beyond_libc} besides the C library")
endif()
foreach(entry ${libraries})
  string(REGEX REPLACE "(.*) => (.*)" "\\1" library "${entry}")
  string(REGEX REPLACE "(.*) => (.*)" "\\2" path "${entry}")
  if(NOT library IN_LIST needed)
    continue()
  endif()
  list(REMOVE_ITEM needed ${library})
  # dpkg knows a file by the path its package gave, with or without /usr.
  file(REAL_PATH ${path} real)
  foreach(candidate ${path} /usr${path} ${real})
    execute_process(COMMAND dpkg -S ${candidate} OUTPUT_VARIABLE owner RESULT_VARIABLE status
                    ERROR_QUIET)
    if(status EQUAL 0)
      break()
    endif()
  endforeach()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "no installed package has ${path} (${library})")
  endif()
  string(REGEX REPLACE ":.*" "" owner "${owner}")
  string(STRIP "${owner}" owner)
  if(NOT owner IN_LIST declared)
    message(FATAL_ERROR "the binary needs ${library} of ${owner}, but Depends is '${depends}'")
  endif()
  message(STATUS "${library}: ${owner} is declared")
endforeach()
list(FILTER needed EXCLUDE REGEX "^ld-linux")
if(needed)
  message(FATAL_ERROR "ldd did not find ${needed}, which the binary needs")
endif()

# A library the binary names but does not link it opens itself (libedit at
# a prompt): its package must be declared too.
file(STRINGS ${root}/usr/bin/duostack sonames REGEX "^lib[A-Za-z0-9_+-]+\\.so\\.[0-9]+$")
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" linked "${dynamic}")
string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" linked "${linked}")
list(REMOVE_DUPLICATES sonames)
foreach(library ${sonames})
  if(library IN_LIST linked)
    continue()
  endif()
  execute_process(COMMAND dpkg -S "*/${library}" OUTPUT_VARIABLE owner RESULT_VARIABLE status
                  ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "no installed package has ${library}, which the binary opens")
  endif()
  string(REGEX REPLACE ":.*" "" owner "${owner}")
  string(STRIP "${owner}" owner)
  if(NOT owner IN_LIST declared)
    message(FATAL_ERROR "the binary opens ${library} of ${owner}, but Depends is '${depends}'")
  endif()
  message(STATUS "${library} (opened when needed): ${owner} is declared")
endforeach()
file(REMOVE_RECURSE ${root})
message(STATUS "${debs}: installs and runs; Depends: ${depends}")
