# Libraries of the build. The host build links Debian's shared libraries; the armhf build
# (cmake/armhf.toolchain.cmake) sets TEP_STATIC_PROGRAMS and finds static archives.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

if(TEP_STATIC_PROGRAMS)
  find_library(ZSTD_LIBRARY NAMES libzstd.a REQUIRED)
else()
  find_library(ZSTD_LIBRARY NAMES zstd REQUIRED)
endif()
find_path(ZSTD_INCLUDE_DIR zstd.h REQUIRED)
add_library(tep_zstd INTERFACE)
target_link_libraries(tep_zstd INTERFACE ${ZSTD_LIBRARY})
target_include_directories(tep_zstd INTERFACE ${ZSTD_INCLUDE_DIR})

# libidn2 (the URL parser's international domain names); its static archive needs libunistring's.
if(TEP_STATIC_PROGRAMS)
  find_library(IDN2_LIBRARY NAMES libidn2.a REQUIRED)
  find_library(UNISTRING_LIBRARY NAMES libunistring.a REQUIRED)
else()
  find_library(IDN2_LIBRARY NAMES idn2 REQUIRED)
  set(UNISTRING_LIBRARY "")
endif()
find_path(IDN2_INCLUDE_DIR idn2.h REQUIRED)
add_library(tep_idn2 INTERFACE)
target_link_libraries(tep_idn2 INTERFACE ${IDN2_LIBRARY} ${UNISTRING_LIBRARY})
target_include_directories(tep_idn2 INTERFACE ${IDN2_INCLUDE_DIR})

if(TEP_STATIC_PROGRAMS AND NOT TEP_CURL_STATIC_DIR)
  message(FATAL_ERROR "a static build needs libcurl.a: run scripts/build-curl-armhf.sh <dir> and "
                      "pass -DTEP_CURL_STATIC_DIR=<dir>")
endif()
if(TEP_CURL_STATIC_DIR)
  if(NOT EXISTS ${TEP_CURL_STATIC_DIR}/lib/libcurl.a)
    message(FATAL_ERROR "${TEP_CURL_STATIC_DIR}/lib/libcurl.a not found (scripts/build-curl-armhf.sh)")
  endif()
  add_library(tep_curl STATIC IMPORTED)
  set_target_properties(tep_curl PROPERTIES
    IMPORTED_LOCATION ${TEP_CURL_STATIC_DIR}/lib/libcurl.a
    INTERFACE_INCLUDE_DIRECTORIES ${TEP_CURL_STATIC_DIR}/include
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
else()
  find_package(CURL REQUIRED)
  add_library(tep_curl INTERFACE)
  target_link_libraries(tep_curl INTERFACE CURL::libcurl)
endif()

if(TEP_BUILD_TESTS)
  # Debian's interpreter runs the black-box tests and the HTTP test servers: it sees Debian's
  # python3-pytest, which a python3 found earlier on PATH may not.
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python of the tests")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  if(CMAKE_CROSSCOMPILING)
    find_package(GTest QUIET)
  else()
    find_package(GTest REQUIRED)
  endif()
  # Debian ships GoogleTest's libraries for the host only; a cross build compiles its sources.
  if(NOT TARGET GTest::gtest AND EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(t gtest gtest_main gmock gmock_main)
      target_compile_options(${t} PRIVATE -w)
    endforeach()
  endif()
  if(NOT TARGET GTest::gtest)
    message(FATAL_ERROR "GoogleTest not found (install libgtest-dev libgmock-dev googletest)")
  endif()
endif()

# <build dir>/tep-programs.txt lists every program made with tep_program, one "name path" a
# line, for the scripts that check and measure the release binaries.
function(_tep_write_program_list)
  get_property(programs GLOBAL PROPERTY TEP_PROGRAMS)
  set(lines "")
  foreach(p IN LISTS programs)
    string(APPEND lines "${p} $<TARGET_FILE:${p}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tep-programs.txt CONTENT "${lines}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tep_write_program_list)
