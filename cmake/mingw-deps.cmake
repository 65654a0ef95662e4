# The libraries that the Windows build needs and MinGW has no Debian
# package of, compiled from the Debian sources that scripts/install-deps.sh
# fetched (apt-get source) into ORVAN_MINGW_SOURCES. Each is a library of
# its own with its warnings off: they are not ours to fix, and our code
# keeps -Werror.
#   orvan_mingw_sqlite3  SQLite, from the amalgamation its build made (static)
#   orvan_mingw_httplib  cpp-httplib's full header (interface)
#   orvan_mingw_png      libpng over libz-mingw-w64-dev's static zlib (static)
#   qrencode             libqrencode as qrencode.dll: it is LGPL, so it stays
#                        a DLL of its own beside the programs that use it
#   orvan_mingw_ssl      OpenSSL's libssl and libcrypto, built by its own
#                        Configure and make (static)
#   orvan_mingw_mosquitto  libmosquitto, the MQTT client library only, with
#                        TLS over orvan_mingw_ssl (static)
set(ORVAN_MINGW_SOURCES ${PROJECT_SOURCE_DIR}/build-deps/mingw-src CACHE PATH
    "Debian sources of the Windows build's libraries (scripts/install-deps.sh fetches them)")

# Without them the DLLs and orvanprn.exe are still built, without the
# renderer, and the agent is left out.
foreach(part sqlite3/orvan-amalgamation/sqlite3.c cpp-httplib/httplib.h libpng1.6/png.c qrencode/qrencode.c
             mosquitto/lib/mosquitto.c openssl/Configure)
  if(NOT EXISTS ${ORVAN_MINGW_SOURCES}/${part})
    message(WARNING "orvan-agent.exe and the renderer are not built: ${ORVAN_MINGW_SOURCES}/${part} is missing "
                    "(scripts/install-deps.sh fetches the Debian sources of sqlite3, cpp-httplib, libpng1.6, qrencode, mosquitto and openssl)")
    return()
  endif()
endforeach()

# ---- SQLite
set(orvan_sqlite_dir ${ORVAN_MINGW_SOURCES}/sqlite3/orvan-amalgamation)
add_library(orvan_mingw_sqlite3 STATIC ${orvan_sqlite_dir}/sqlite3.c)
target_include_directories(orvan_mingw_sqlite3 SYSTEM PUBLIC ${orvan_sqlite_dir})
target_compile_options(orvan_mingw_sqlite3 PRIVATE -w)
# Serialized threading as Debian builds it; no extension loading, which a
# service has no use for.
target_compile_definitions(orvan_mingw_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_ENABLE_COLUMN_METADATA)

# ---- cpp-httplib: header-only, alone in a folder so nothing else of its
# source tree is on the include path.
set(orvan_httplib_dir ${CMAKE_BINARY_DIR}/mingw-deps/httplib)
file(MAKE_DIRECTORY ${orvan_httplib_dir})
configure_file(${ORVAN_MINGW_SOURCES}/cpp-httplib/httplib.h ${orvan_httplib_dir}/httplib.h COPYONLY)
add_library(orvan_mingw_httplib INTERFACE)
target_include_directories(orvan_mingw_httplib SYSTEM INTERFACE ${orvan_httplib_dir})
target_link_libraries(orvan_mingw_httplib INTERFACE ws2_32)
# The header's default queue of five unaccepted connections is too short
# for a shop's tills posting at once: under Wine, 32 tills connecting
# together had connections reset, where Linux makes the client try again.
target_compile_definitions(orvan_mingw_httplib INTERFACE CPPHTTPLIB_LISTEN_BACKLOG=SOMAXCONN)

# ---- zlib and libpng
find_library(ORVAN_MINGW_ZLIB NAMES libz.a z REQUIRED)
find_path(ORVAN_MINGW_ZLIB_INCLUDE zlib.h REQUIRED)
set(orvan_png_dir ${ORVAN_MINGW_SOURCES}/libpng1.6)
set(orvan_png_conf ${CMAKE_BINARY_DIR}/mingw-deps/png)
file(MAKE_DIRECTORY ${orvan_png_conf})
configure_file(${orvan_png_dir}/scripts/pnglibconf.h.prebuilt ${orvan_png_conf}/pnglibconf.h COPYONLY)
set(orvan_png_sources)
foreach(f png pngerror pngget pngmem pngpread pngread pngrio pngrtran pngrutil pngset pngtrans pngwio pngwrite
          pngwtran pngwutil)
  list(APPEND orvan_png_sources ${orvan_png_dir}/${f}.c)
endforeach()
add_library(orvan_mingw_png STATIC ${orvan_png_sources})
target_include_directories(orvan_mingw_png SYSTEM PUBLIC ${orvan_png_dir} ${orvan_png_conf} ${ORVAN_MINGW_ZLIB_INCLUDE})
target_compile_options(orvan_mingw_png PRIVATE -w)
target_link_libraries(orvan_mingw_png PUBLIC ${ORVAN_MINGW_ZLIB})
add_library(PNG::PNG ALIAS orvan_mingw_png)

# ---- libqrencode, a DLL (LGPL). Its own build's definitions.
set(orvan_qr_dir ${ORVAN_MINGW_SOURCES}/qrencode)
add_library(qrencode SHARED
  ${orvan_qr_dir}/bitstream.c ${orvan_qr_dir}/mask.c ${orvan_qr_dir}/mmask.c ${orvan_qr_dir}/mqrspec.c
  ${orvan_qr_dir}/qrencode.c ${orvan_qr_dir}/qrinput.c ${orvan_qr_dir}/qrspec.c ${orvan_qr_dir}/rsecc.c
  ${orvan_qr_dir}/split.c)
target_include_directories(qrencode SYSTEM PUBLIC ${orvan_qr_dir})
target_compile_options(qrencode PRIVATE -w)
target_compile_definitions(qrencode PRIVATE MAJOR_VERSION=4 MINOR_VERSION=1 MICRO_VERSION=1 VERSION="4.1.1"
  STATIC_IN_RELEASE=static HAVE_SDL=0 HAVE_LIBPTHREAD=1 HAVE_STRDUP=1)
# The functions its header declares are the DLL's exports (a .def made from
# the header); the runtime and winpthreads are linked in, unexported, so
# that the DLL needs only the system's.
file(STRINGS ${orvan_qr_dir}/qrencode.h orvan_qr_decls REGEX "^extern .*[ *]QR[A-Za-z_0-9]+\\(")
set(orvan_qr_names)
foreach(decl IN LISTS orvan_qr_decls)
  string(REGEX MATCH "QR[A-Za-z_0-9]+\\(" name "${decl}")
  string(REPLACE "(" "" name "${name}")
  list(APPEND orvan_qr_names ${name})
endforeach()
list(REMOVE_DUPLICATES orvan_qr_names)
list(JOIN orvan_qr_names "\n  " orvan_qr_def)
set(orvan_qr_def "LIBRARY qrencode.dll\nEXPORTS\n  ${orvan_qr_def}\n")
file(WRITE ${CMAKE_BINARY_DIR}/mingw-deps/qrencode.def "${orvan_qr_def}")
target_sources(qrencode PRIVATE ${CMAKE_BINARY_DIR}/mingw-deps/qrencode.def)
target_compile_options(qrencode PRIVATE -pthread)
target_link_options(qrencode PRIVATE -static -static-libgcc -pthread)
set_target_properties(qrencode PROPERTIES PREFIX "" OUTPUT_NAME qrencode
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
# Installed beside the programs, with its licence.
install(FILES $<TARGET_FILE:qrencode> DESTINATION bin)
install(FILES ${orvan_qr_dir}/COPYING DESTINATION share/doc/qrencode)

# ---- OpenSSL: libssl and libcrypto only, by its own Configure and make,
# in a folder of the build (the source tree stays as fetched). At two jobs
# it adds about a minute and a half to a clean Windows build.
#   no-asm      Debian's patches make the x86 assembly position-independent
#               for ELF, which MinGW's assembler cannot represent in COFF
#   no-engine, no-module
#               nothing loaded from disk at run time but the configuration
#   OPENSSLDIR  where that configuration is looked for: OpenSSL's own choice
#               for Windows, a folder only administrators may write, since
#               the agent runs as a service. Given to make: Configure takes
#               a Windows path on this host for a relative one.
include(ExternalProject)
find_program(ORVAN_PERL perl REQUIRED)
set(orvan_ssl_build ${CMAKE_BINARY_DIR}/mingw-deps/openssl)
if(CMAKE_GENERATOR MATCHES "Make")
  set(orvan_ssl_make "$(MAKE)")  # the jobs of the build that runs it
else()
  include(ProcessorCount)
  ProcessorCount(orvan_ssl_jobs)
  set(orvan_ssl_make make -j${orvan_ssl_jobs})
endif()
# The same compiler as ours, named as Configure names it: after the prefix
# its tools share (ar, ranlib, windres).
get_filename_component(orvan_ssl_cc "${CMAKE_C_COMPILER}" NAME)
string(REPLACE "${ORVAN_MINGW_TRIPLE}-" "" orvan_ssl_cc "${orvan_ssl_cc}")
ExternalProject_Add(orvan_mingw_openssl_build
  SOURCE_DIR ${ORVAN_MINGW_SOURCES}/openssl
  BINARY_DIR ${orvan_ssl_build}
  CONFIGURE_COMMAND ${ORVAN_PERL} ${ORVAN_MINGW_SOURCES}/openssl/Configure mingw
    --cross-compile-prefix=${ORVAN_MINGW_TRIPLE}- CC=${orvan_ssl_cc} no-shared no-tests no-asm no-engine no-module
  BUILD_COMMAND ${orvan_ssl_make} build_libs "OPENSSLDIR=C:/Program Files/Common Files/SSL"
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${orvan_ssl_build}/libssl.a ${orvan_ssl_build}/libcrypto.a
  LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)
# Sources fetched anew (another version) are configured and built anew.
if(EXISTS ${ORVAN_MINGW_SOURCES}/openssl/.fetched)
  ExternalProject_Add_StepDependencies(orvan_mingw_openssl_build configure ${ORVAN_MINGW_SOURCES}/openssl/.fetched)
endif()
# Its configured headers are made in the build folder, beside the source's.
file(MAKE_DIRECTORY ${orvan_ssl_build}/include)
add_library(orvan_mingw_crypto STATIC IMPORTED)
set_target_properties(orvan_mingw_crypto PROPERTIES IMPORTED_LOCATION ${orvan_ssl_build}/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES "${orvan_ssl_build}/include;${ORVAN_MINGW_SOURCES}/openssl/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32")
add_dependencies(orvan_mingw_crypto orvan_mingw_openssl_build)
add_library(orvan_mingw_ssl STATIC IMPORTED)
set_target_properties(orvan_mingw_ssl PROPERTIES IMPORTED_LOCATION ${orvan_ssl_build}/libssl.a
  INTERFACE_LINK_LIBRARIES orvan_mingw_crypto)
add_dependencies(orvan_mingw_ssl orvan_mingw_openssl_build)

# ---- libmosquitto: the client library of Debian's mosquitto sources, with
# the definitions its own CMake build gives it, less what a Windows client
# has no use for (Unix sockets, SRV lookups). MinGW's winpthreads stands in
# for the threads its loop thread needs.
set(orvan_mosq_dir ${ORVAN_MINGW_SOURCES}/mosquitto)
file(STRINGS ${orvan_mosq_dir}/CMakeLists.txt orvan_mosq_version REGEX "^set \\(VERSION [0-9.]+\\)")
string(REGEX MATCH "[0-9.]+" orvan_mosq_version "${orvan_mosq_version}")
file(GLOB orvan_mosq_sources ${orvan_mosq_dir}/lib/*.c)
add_library(orvan_mingw_mosquitto STATIC ${orvan_mosq_sources})
target_include_directories(orvan_mingw_mosquitto PRIVATE ${orvan_mosq_dir} ${orvan_mosq_dir}/lib ${orvan_mosq_dir}/deps)
target_include_directories(orvan_mingw_mosquitto SYSTEM PUBLIC ${orvan_mosq_dir}/include)
target_compile_options(orvan_mingw_mosquitto PRIVATE -w -pthread)
target_compile_definitions(orvan_mingw_mosquitto PRIVATE CMAKE VERSION="${orvan_mosq_version}" WITH_THREADING
  WITH_SOCKS WITH_TLS WITH_TLS_PSK WITH_EC)
# Its header declares the functions dllimport unless told they are linked in.
target_compile_definitions(orvan_mingw_mosquitto PUBLIC LIBMOSQUITTO_STATIC)
target_link_libraries(orvan_mingw_mosquitto PUBLIC orvan_mingw_ssl ws2_32 -pthread)
# Installed beside the programs, with the licences of both.
install(FILES ${orvan_mosq_dir}/LICENSE.txt DESTINATION share/doc/mosquitto)
install(FILES ${orvan_mosq_dir}/epl-v20 ${orvan_mosq_dir}/edl-v10 DESTINATION share/doc/mosquitto)
install(FILES ${ORVAN_MINGW_SOURCES}/openssl/LICENSE.txt DESTINATION share/doc/openssl)
