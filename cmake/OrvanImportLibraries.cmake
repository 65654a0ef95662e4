# Import libraries of the 32-bit DLLs that link with the public headers.
#
# The DLLs export their functions by plain name (KasoNetWriteOpen), but the
# headers declare them stdcall, so a compiler asks for the decorated name
# (_KasoNetWriteOpen@12): @n is the bytes of arguments the callee removes.
# The import libraries must bind each decorated name to the plain export. The
# import library that ld writes when it links the DLL with --kill-at holds
# the plain names only, so both are made with dlltool -k from a decorated
# .def instead:
#   - libNAME.dll.a (binutils dlltool), for MinGW, replacing the linker's;
#   - NAME.lib (llvm-dlltool -m i386 -k), for the Microsoft toolchain.
# The decorated .def is not written by hand: a C file that names every
# export of the plain .def is compiled against the header with the
# project's compiler, and the names the object asks for are the ones the
# import libraries must resolve. A function in the .def that the header does
# not declare stops the build there.
#
# Included from the top CMakeLists.txt: orvan_import_libraries(TARGET HEADER
# NAMES_DEF) sets the target property ORVAN_IMPORT_FILES (the decorated .def
# and NAME.lib), which the install rules put in lib/. Run with cmake -P, this
# file writes the decorated .def (the build's own step, below).

if(CMAKE_SCRIPT_MODE_FILE)
  # -DCOMPILER= -DNM= -DINCLUDE_DIR= -DHEADER= -DNAMES_DEF= -DLIBRARY= -DOUTPUT=
  foreach(var COMPILER NM INCLUDE_DIR HEADER NAMES_DEF LIBRARY OUTPUT)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "OrvanImportLibraries: ${var} not given")
    endif()
  endforeach()

  # The names after EXPORTS, one a line, in their order; comments and
  # ordinals are not names.
  # Comments go before the text becomes a list, whose separator is theirs.
  file(READ "${NAMES_DEF}" def_text)
  string(REGEX REPLACE ";[^\n]*" "" def_text "${def_text}")
  string(REPLACE "\n" ";" def_lines "${def_text}")
  set(names "")
  set(in_exports FALSE)
  foreach(line IN LISTS def_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^EXPORTS")
      set(in_exports TRUE)
      continue()
    endif()
    if(line MATCHES "^(LIBRARY|NAME|DESCRIPTION|VERSION|HEAPSIZE|STACKSIZE|SECTIONS)( |$)")
      set(in_exports FALSE)
      continue()
    endif()
    if(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(names STREQUAL "")
    message(FATAL_ERROR "OrvanImportLibraries: no exports in ${NAMES_DEF}")
  endif()

  get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
  get_filename_component(out_name "${OUTPUT}" NAME_WE)
  set(refs_c "${out_dir}/${out_name}.refs.c")
  set(refs_o "${out_dir}/${out_name}.refs.o")
  set(source "#include <${HEADER}>\n\ntypedef void (*orvan_any_function)(void);\n")
  string(APPEND source "orvan_any_function const orvan_refs[] = {\n")
  foreach(name IN LISTS names)
    string(APPEND source "  (orvan_any_function)${name},\n")
  endforeach()
  string(APPEND source "};\n")
  file(WRITE "${refs_c}" "${source}")

  execute_process(
    COMMAND "${COMPILER}" -c -std=c99 -Werror "-I${INCLUDE_DIR}" "${refs_c}" -o "${refs_o}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "OrvanImportLibraries: ${HEADER} does not declare every export of ${NAMES_DEF}:\n${err}")
  endif()
  execute_process(COMMAND "${NM}" -u "${refs_o}" RESULT_VARIABLE rc OUTPUT_VARIABLE undefined ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "OrvanImportLibraries: ${NM} failed: ${err}")
  endif()

  # i386 C names carry a leading underscore, which the .def leaves out:
  # _KasoNetWriteOpen@12 is KasoNetWriteOpen@12 there.
  set(text "; ${LIBRARY} as callers link it: each export under the name that a\n")
  string(APPEND text "; caller compiled with ${HEADER} asks for. Import libraries made from\n")
  string(APPEND text "; this file with dlltool -k (or llvm-dlltool -m i386 -k) bind those names\n")
  string(APPEND text "; to the DLL's exports, which carry no decoration.\n")
  string(APPEND text "LIBRARY \"${LIBRARY}\"\nEXPORTS\n")
  foreach(name IN LISTS names)
    if(undefined MATCHES "[ \t]_(${name}(@[0-9]+)?)\r?\n")
      string(APPEND text "    ${CMAKE_MATCH_1}\n")
    else()
      message(FATAL_ERROR "OrvanImportLibraries: no symbol for ${name} in:\n${undefined}")
    endif()
  endforeach()
  file(REMOVE "${refs_c}" "${refs_o}")
  file(WRITE "${OUTPUT}" "${text}")
  return()
endif()

find_program(ORVAN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
  DOC "llvm-dlltool, for the Microsoft toolchain's import libraries")
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${ORVAN_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
endif()
# binutils' dlltool makes a .lib that links only with /SAFESEH:NO (its objects
# carry no safe-exception-handler mark), which the Microsoft linkers turn on
# for 32-bit images by default; so the .lib comes from llvm-dlltool or not at all.
if(NOT ORVAN_LLVM_DLLTOOL)
  message(WARNING "llvm-dlltool not found (Debian: llvm-14): no .lib import libraries for the Microsoft toolchain")
endif()
set(ORVAN_IMPORT_LIBRARIES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(orvan_import_libraries target header names_def)
  set(dir "${PROJECT_BINARY_DIR}/imports")
  set(def "${dir}/${target}.def")
  set(lib "")
  if(ORVAN_LLVM_DLLTOOL)
    set(lib "${dir}/${target}.lib")
  endif()
  get_target_property(dll ${target} OUTPUT_NAME)
  if(NOT dll)
    set(dll ${target})
  endif()
  set(dll "${dll}.dll")
  file(MAKE_DIRECTORY "${dir}")
  add_custom_command(OUTPUT "${def}"
    COMMAND "${CMAKE_COMMAND}" "-DCOMPILER=${CMAKE_C_COMPILER}" "-DNM=${CMAKE_NM}"
            "-DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/include" "-DHEADER=${header}"
            "-DNAMES_DEF=${names_def}" "-DLIBRARY=${dll}" "-DOUTPUT=${def}"
            -P "${ORVAN_IMPORT_LIBRARIES_SCRIPT}"
    DEPENDS "${PROJECT_SOURCE_DIR}/include/${header}" "${names_def}" "${ORVAN_IMPORT_LIBRARIES_SCRIPT}"
    COMMENT "Decorated export names of ${dll}"
    VERBATIM)
  if(lib)
    add_custom_command(OUTPUT "${lib}"
      COMMAND "${ORVAN_LLVM_DLLTOOL}" -m i386 -k -d "${def}" -D "${dll}" -l "${lib}"
      DEPENDS "${def}"
      COMMENT "Import library ${target}.lib"
      VERBATIM)
  endif()
  add_custom_target(${target}_imports ALL DEPENDS "${def}" ${lib})
  add_dependencies(${target} ${target}_imports)
  # The linker's own import library, which knows only the plain names, is
  # replaced after every link of the DLL.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${def}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_DLLTOOL}" -k -d "${def}" -D "${dll}" -l "$<TARGET_LINKER_FILE:${target}>"
    COMMENT "MinGW import library of ${dll} from the decorated names"
    VERBATIM)
  set_property(TARGET ${target} PROPERTY ORVAN_IMPORT_FILES "${def}" ${lib})
endfunction()
