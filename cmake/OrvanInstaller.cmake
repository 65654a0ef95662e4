# The Windows setup program, OrvanNetPrn-VERSION-setup.exe: `cmake --build
# build-win --target installer` installs the build into a folder of its own
# and packs that with NSIS (Debian's nsis, makensis; res/installer.nsi).
if(NOT WIN32)
  return()
endif()

# The bindings' sources, for the programs that load the DLLs from C#,
# Pascal or Python, file by file (bindings/files.cmake); their tests stay
# here.
include(${PROJECT_SOURCE_DIR}/bindings/files.cmake)
foreach(f IN LISTS ORVAN_BINDING_FILES)
  get_filename_component(dir ${f} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/${f} DESTINATION bindings/${dir})
endforeach()

find_program(ORVAN_MAKENSIS makensis)
if(NOT ORVAN_MAKENSIS)
  message(WARNING "no installer target: makensis is missing (nsis; scripts/install-deps.sh)")
  return()
endif()
set(ORVAN_INSTALLER_ROOT ${PROJECT_BINARY_DIR}/installer-root)
set(ORVAN_INSTALLER ${PROJECT_BINARY_DIR}/OrvanNetPrn-${PROJECT_VERSION}-setup.exe)
add_custom_target(installer
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ORVAN_INSTALLER_ROOT}
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${ORVAN_INSTALLER_ROOT} --strip
  COMMAND ${ORVAN_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DROOT=${ORVAN_INSTALLER_ROOT}
          -DOUTFILE=${ORVAN_INSTALLER} ${PROJECT_SOURCE_DIR}/res/installer.nsi
  BYPRODUCTS ${ORVAN_INSTALLER}
  COMMENT "Making ${ORVAN_INSTALLER}"
  VERBATIM)
# Whatever the package holds must be built first.
foreach(t OrvanNetPrn OrvanPrint orvanprn orvan-agent qrencode)
  if(TARGET ${t})
    add_dependencies(installer ${t})
  endif()
endforeach()
