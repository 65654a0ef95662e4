# The bindings' file list (bindings/files.cmake) is what git tracks under
# bindings/, less the tests and the build's own files: a file added to a
# binding is installed, and nothing else is.
#   cmake -DSOURCE=DIR -DGIT=git -P files_test.cmake
include(${SOURCE}/bindings/files.cmake)
execute_process(COMMAND ${GIT} -C ${SOURCE} ls-files -- bindings RESULT_VARIABLE rc OUTPUT_VARIABLE tracked
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git ls-files failed: ${err}")
endif()
string(REPLACE "\n" ";" tracked "${tracked}")
set(wanted)
foreach(f IN LISTS tracked)
  if(f STREQUAL "" OR f MATCHES "(^|/)tests(/|\\.cmake$)" OR f STREQUAL "bindings/files.cmake")
    continue()
  endif()
  string(REGEX REPLACE "^bindings/" "" f "${f}")
  list(APPEND wanted ${f})
endforeach()
list(SORT wanted)
set(listed ${ORVAN_BINDING_FILES})
list(SORT listed)
if(NOT wanted STREQUAL listed)
  message(FATAL_ERROR "bindings/files.cmake lists\n  ${listed}\nbut git tracks\n  ${wanted}")
endif()
message(STATUS "the bindings' list is what git tracks: ${listed}")
