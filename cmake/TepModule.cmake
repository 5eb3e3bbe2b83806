# One folder, one module; the top CMakeLists.txt lists the folders. In a folder's CMakeLists.txt:
#
#   tep_library(NAME platform_core DEPS <targets...> [PRIVATE_DEPS <targets...>]
#               [TEST_DEPS <targets...>] [TEST_DEFINITIONS <NAME=value...>])
#     every *.cpp of the folder except *_test.cpp, *_bench.cpp and *_fuzz.cpp becomes a static
#     library; every *_test.cpp becomes its own GoogleTest executable linked with the library
#     and TEST_DEPS, compiled with TEST_DEFINITIONS, registered with ctest as <library>.<stem>.
#   tep_program(NAME orv-tools LIBRARY orv_tools_lib DEPS ... [PRIVATE_DEPS ...] [TEST_DEPS ...])
#     main.cpp is the program; the folder's other sources form LIBRARY, made and tested as by
#     tep_library, which the program and the unit tests link.
#   tep_program(NAME tep-test-child SOURCES test_child.cpp DEPS ...)
#     a program of its own sources, without a library.
#
# The include root is the top of the tree: #include "platform/core/error.hpp".

# The unit tests of library `lib`: every *_test.cpp of the current folder.
function(_tep_unit_tests lib)
  cmake_parse_arguments(A "" "" "TEST_DEPS;TEST_DEFINITIONS" ${ARGN})
  if(NOT TEP_BUILD_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS _tests)
    get_filename_component(stem ${t} NAME_WE)
    set(exe ${lib}.${stem})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${lib} ${A_TEST_DEPS} tep_test_support
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE ${A_TEST_DEFINITIONS})
    if(TEP_STATIC_PROGRAMS)
      target_link_options(${exe} PRIVATE -static)
    endif()
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES LABELS unit)
  endforeach()
endfunction()

# The library `name` of `sources` (an interface library when there are none), and its tests.
function(_tep_module_library name sources)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_DEFINITIONS" ${ARGN})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  _tep_unit_tests(${name} TEST_DEPS ${A_TEST_DEPS} TEST_DEFINITIONS ${A_TEST_DEFINITIONS})
endfunction()

# The sources of the current folder's library: neither tests, benchmarks, fuzz targets nor the
# program's main.cpp.
function(_tep_library_sources out)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "(_test|_bench|_fuzz)\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

function(tep_library)
  cmake_parse_arguments(A "" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_DEFINITIONS" ${ARGN})
  _tep_library_sources(_srcs)
  _tep_module_library(${A_NAME} "${_srcs}" DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS}
                      TEST_DEPS ${A_TEST_DEPS} TEST_DEFINITIONS ${A_TEST_DEFINITIONS})
endfunction()

function(tep_program)
  cmake_parse_arguments(A "" "NAME;LIBRARY"
                        "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_DEFINITIONS" ${ARGN})
  if(A_LIBRARY)
    _tep_library_sources(_srcs)
    _tep_module_library(${A_LIBRARY} "${_srcs}" DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS}
                        TEST_DEPS ${A_TEST_DEPS} TEST_DEFINITIONS ${A_TEST_DEFINITIONS})
    add_executable(${A_NAME} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBRARY})
  else()
    add_executable(${A_NAME} ${A_SOURCES})
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TEP_PROGRAMS ${A_NAME})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  if(TEP_STATIC_PROGRAMS)
    target_link_options(${A_NAME} PRIVATE -static)
  elseif(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TEP_SANITIZE AND NOT TEP_FUZZ)
    # The C++ runtime linked in, as in the device's static programs: a start then maps and
    # resolves no C++ library (about 2 ms of every run on the host).
    target_link_options(${A_NAME} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# Black-box tests: the pytest tests of tests/blackbox/test_*.py, run by Debian's pytest (the
# interpreter found in cmake/Dependencies.cmake) through hermetic.sh: as root, each entry sees
# empty private file systems over what /nix, /mnt and /var/log hold, never the machine's own.
# Each test function is one ctest entry, blackbox.<file stem>.<function> (each row its own,
# blackbox.<file stem>.<function>[<row>], for a test marked `entry_per_row`), read from pytest's
# collection (entries.py) when CMake runs; a change of a test file runs CMake again. So ctest
# spreads the tests over the cores and its time limit names the test that passed it. The tests
# find the programs through TEP_BUILD_DIR (tests/blackbox/conftest.py).
function(tep_blackbox_tests)
  if(NOT TEP_BUILD_TESTS OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB _pys CONFIGURE_DEPENDS ${dir}/test_*.py)
  file(GLOB _helpers CONFIGURE_DEPENDS ${dir}/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_helpers})
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/blackbox-entries.cmake)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TEP_BUILD_DIR=${CMAKE_BINARY_DIR} PYTHONDONTWRITEBYTECODE=1
            ${Python3_EXECUTABLE} ${dir}/entries.py ${listing} ${_pys}
    WORKING_DIRECTORY ${dir} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    include(${listing})
  else()
    # Nothing could be collected (conftest.py broken): the suite runs file by file, and the
    # entries show the error.
    message(WARNING "collecting the black-box tests failed; one entry per file:\n${output}")
    foreach(py IN LISTS _pys)
      get_filename_component(stem ${py} NAME_WE)
      tep_blackbox_entry(${stem} ${stem}.py)
    endforeach()
  endif()
endfunction()

# One black-box entry: blackbox.<name>, running the pytest node id `argument` (relative to
# tests/blackbox).
function(tep_blackbox_entry name argument)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME "blackbox.${name}"
           COMMAND ${dir}/hermetic.sh ${Python3_EXECUTABLE} -m pytest -q -rs -p no:cacheprovider
                   "${dir}/${argument}"
           WORKING_DIRECTORY ${dir})
  # 77: every test of the entry skipped (conftest.py).
  set_tests_properties("blackbox.${name}" PROPERTIES LABELS blackbox SKIP_RETURN_CODE 77
    ENVIRONMENT "TEP_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()
