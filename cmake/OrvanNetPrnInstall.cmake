# What `cmake --install` puts under the prefix: the headers, the shared
# libraries, a CMake package (find_package(OrvanNetPrn) gives the imported
# targets OrvanNetPrn::OrvanNetPrn and OrvanNetPrn::OrvanPrint), a pkg-config
# file, and the programs when they are built. Included from the top
# CMakeLists.txt after the tools.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVAN_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/OrvanNetPrn")

set(orvan_libraries OrvanNetPrn)
set(orvan_headers "${PROJECT_SOURCE_DIR}/include/OrvanNetPrn.h")
if(TARGET OrvanPrint)
  list(APPEND orvan_libraries OrvanPrint)
  list(APPEND orvan_headers "${PROJECT_SOURCE_DIR}/include/OrvanPrint.h" "${PROJECT_SOURCE_DIR}/include/OrvanReceipt.h")
endif()
install(TARGETS ${orvan_libraries} EXPORT OrvanNetPrnTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES ${orvan_headers} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
# On Windows, beside each DLL's MinGW import library (libNAME.dll.a): NAME.lib
# for the Microsoft toolchain and the decorated NAME.def, from which callers
# with yet another toolchain make their own (cmake/OrvanImportLibraries.cmake).
foreach(library OrvanNetPrn OrvanPrint)
  if(WIN32 AND TARGET ${library})
    get_target_property(import_files ${library} ORVAN_IMPORT_FILES)
    if(import_files)
      install(FILES ${import_files} DESTINATION "${CMAKE_INSTALL_LIBDIR}")
    endif()
  endif()
endforeach()

install(EXPORT OrvanNetPrnTargets
  NAMESPACE OrvanNetPrn::
  FILE OrvanNetPrnTargets.cmake
  DESTINATION "${ORVAN_CMAKE_DIR}")
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/OrvanNetPrnConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/OrvanNetPrnConfig.cmake"
  INSTALL_DESTINATION "${ORVAN_CMAKE_DIR}")
# The same major version is the same exports with the same meaning.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/OrvanNetPrnConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/OrvanNetPrnConfig.cmake"
  "${PROJECT_BINARY_DIR}/OrvanNetPrnConfigVersion.cmake"
  DESTINATION "${ORVAN_CMAKE_DIR}")

# pkg-config finds the prefix from where the .pc file lies, so the package
# can be installed with `cmake --install --prefix` anywhere and moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ORVAN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ORVAN_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ORVAN_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH orvan_pc_up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" orvan_pc_up "${orvan_pc_up}")
  set(ORVAN_PC_PREFIX "\${pcfiledir}/${orvan_pc_up}")
  set(ORVAN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ORVAN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(pc orvannetprn orvanprint)
  configure_file("${PROJECT_SOURCE_DIR}/res/${pc}.pc.in" "${PROJECT_BINARY_DIR}/${pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${pc}.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endforeach()

foreach(program orvanprn orvan-printer-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  endif()
endforeach()
