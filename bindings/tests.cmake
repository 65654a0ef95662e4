# The bindings' tests (label "bindings"): each language's test program drives
# the built libraries through its binding against simulated printers in a
# network namespace of its own (bindings/tests/run_binding_test.sh).
# Included from tests/CMakeLists.txt.
#
# A missing toolchain (mono-mcs and mono-runtime, fpc, python3 with pip and
# setuptools: scripts/install-deps.sh) makes its test fail, not vanish;
# -DORVAN_BINDINGS_TESTS=OFF leaves the three out.
# The files a package installs of them are the ones git tracks (in a git
# checkout; a source tree without git has nothing to compare with).
find_program(ORVAN_GIT git)
if(ORVAN_GIT AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  add_test(NAME bindings_file_list
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DGIT=${ORVAN_GIT}
            -P ${PROJECT_SOURCE_DIR}/bindings/tests/files_test.cmake)
  set_tests_properties(bindings_file_list PROPERTIES LABELS package)
endif()

# The README's Python realtime_status line on the README's own fleet.
find_program(ORVAN_PYTHON3_FOR_README python3 HINTS /usr/bin)
if(ORVAN_PYTHON3_FOR_README AND TARGET OrvanPrint AND TARGET orvan-printer-sim)
  add_test(NAME readme_fleet_realtime
    COMMAND ${ORVAN_PYTHON3_FOR_README} -B ${PROJECT_SOURCE_DIR}/bindings/tests/readme_fleet_test.py
            ${PROJECT_SOURCE_DIR}/README.md $<TARGET_FILE:orvan-printer-sim> ${PROJECT_SOURCE_DIR}/bindings/python)
  set_tests_properties(readme_fleet_realtime PROPERTIES LABELS bindings SKIP_RETURN_CODE 77 TIMEOUT 60
    ENVIRONMENT "ORVANPRINT_LIBRARY=$<TARGET_FILE:OrvanPrint>")
endif()

option(ORVAN_BINDINGS_TESTS "Test the C#, Pascal and Python bindings" ON)
if(NOT ORVAN_BINDINGS_TESTS)
  return()
endif()

set(ORVAN_BINDINGS_DIR ${PROJECT_SOURCE_DIR}/bindings)
set(ORVAN_BINDINGS_OUT ${PROJECT_BINARY_DIR}/bindings)
file(MAKE_DIRECTORY ${ORVAN_BINDINGS_OUT}/pascal-units)

find_program(ORVAN_MCS mcs)
find_program(ORVAN_MONO mono)
find_program(ORVAN_FPC fpc)
# Debian's own interpreter before any other on the PATH.
find_program(ORVAN_PYTHON3 python3 HINTS /usr/bin)

set(ORVAN_BINDINGS_RUN bash ${ORVAN_BINDINGS_DIR}/tests/run_binding_test.sh $<TARGET_FILE:orvan-printer-sim>)
set(ORVAN_BINDINGS_ENV
  "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:OrvanNetPrn>:$<TARGET_FILE_DIR:OrvanPrint>"
  "ORVANPRINT_LIBRARY=$<TARGET_FILE:OrvanPrint>")

# A test that says what is missing and fails.
function(orvan_bindings_missing name what)
  add_test(NAME ${name} COMMAND bash -c "echo '${what} not found: run scripts/install-deps.sh' >&2; exit 1")
endfunction()

# C#: the binding and its test compiled together, run by mono.
if(ORVAN_MCS AND ORVAN_MONO)
  set(cs_exe ${ORVAN_BINDINGS_OUT}/csharp_binding_tests.exe)
  set(cs_flags -nologo -warn:4 -debug)
  if(ORVAN_WERROR)
    list(APPEND cs_flags -warnaserror)
  endif()
  add_custom_command(OUTPUT ${cs_exe}
    COMMAND ${ORVAN_MCS} ${cs_flags} -out:${cs_exe}
            ${ORVAN_BINDINGS_DIR}/csharp/OrvanNetPrn.cs ${ORVAN_BINDINGS_DIR}/csharp/tests/BindingTests.cs
    DEPENDS ${ORVAN_BINDINGS_DIR}/csharp/OrvanNetPrn.cs ${ORVAN_BINDINGS_DIR}/csharp/tests/BindingTests.cs
    COMMENT "Compiling the C# binding's test with mcs" VERBATIM)
  add_custom_target(csharp_binding_tests ALL DEPENDS ${cs_exe})
  add_test(NAME bindings_csharp COMMAND ${ORVAN_BINDINGS_RUN} ${ORVAN_MONO} --debug ${cs_exe})
else()
  orvan_bindings_missing(bindings_csharp "mcs or mono (mono-mcs, mono-runtime)")
endif()

# Delphi and Free Pascal: the test program in Delphi mode, linked against the
# two shared libraries.
if(ORVAN_FPC)
  set(pas_exe ${ORVAN_BINDINGS_OUT}/pascal_binding_tests)
  set(pas_flags -Mdelphi -vw -gl)
  if(ORVAN_WERROR)
    list(APPEND pas_flags -Sew)
  endif()
  add_custom_command(OUTPUT ${pas_exe}
    COMMAND ${ORVAN_FPC} ${pas_flags} -Fu${ORVAN_BINDINGS_DIR}/pascal
            -FU${ORVAN_BINDINGS_OUT}/pascal-units -FE${ORVAN_BINDINGS_OUT}
            -Fl$<TARGET_FILE_DIR:OrvanNetPrn> -Fl$<TARGET_FILE_DIR:OrvanPrint>
            -o${pas_exe} ${ORVAN_BINDINGS_DIR}/pascal/tests/binding_tests.pas
    DEPENDS ${ORVAN_BINDINGS_DIR}/pascal/OrvanNetPrn.pas ${ORVAN_BINDINGS_DIR}/pascal/OrvanPrint.pas
            ${ORVAN_BINDINGS_DIR}/pascal/OrvanReceipt.pas ${ORVAN_BINDINGS_DIR}/pascal/tests/binding_tests.pas
            OrvanNetPrn OrvanPrint
    WORKING_DIRECTORY ${ORVAN_BINDINGS_OUT}
    COMMENT "Compiling the Pascal binding's test with fpc -Mdelphi" VERBATIM)
  add_custom_target(pascal_binding_tests ALL DEPENDS ${pas_exe})
  add_test(NAME bindings_pascal COMMAND ${ORVAN_BINDINGS_RUN} ${pas_exe})
else()
  orvan_bindings_missing(bindings_pascal "fpc")
endif()

# Python: installed with pip from a copy of the package, then its tests.
if(ORVAN_PYTHON3)
  add_test(NAME bindings_python
    COMMAND ${ORVAN_BINDINGS_RUN} bash ${ORVAN_BINDINGS_DIR}/python/tests/run.sh ${ORVAN_PYTHON3}
            ${ORVAN_BINDINGS_DIR}/python)
else()
  orvan_bindings_missing(bindings_python "python3")
endif()

foreach(t bindings_csharp bindings_pascal bindings_python)
  set_tests_properties(${t} PROPERTIES
    LABELS bindings TIMEOUT 120 SKIP_RETURN_CODE 77 ENVIRONMENT "${ORVAN_BINDINGS_ENV}")
endforeach()
include(${PROJECT_SOURCE_DIR}/bindings/js/tests.cmake)
