# One folder, one module. In a folder's CMakeLists.txt:
#
#   tep_library(NAME platform_core DEPS <targets...>)
#     every *.cpp of the folder except *_test.cpp and *_bench.cpp becomes a static library;
#     every *_test.cpp becomes its own GoogleTest executable linked with the library,
#     registered with ctest as <library>.<file stem>.
#   tep_program(NAME orv-tools SOURCES main.cpp DEPS <targets...>)
#   tep_test(NAME x SOURCES a_test.cpp DEPS ...)   a test executable of its own
#
# The include root is the top of the tree: #include "platform/core/error.hpp".

function(tep_add_tests prefix lib)
  if(NOT TEP_BUILD_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS _tests)
    get_filename_component(stem ${t} NAME_WE)
    set(exe ${prefix}.${stem})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${lib} tep_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    if(TEP_STATIC_PROGRAMS)
      target_link_options(${exe} PRIVATE -static)
    endif()
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES LABELS unit)
  endforeach()
endfunction()

function(tep_library)
  cmake_parse_arguments(A "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "(_test|_bench|_fuzz)\\.cpp$")
  if(_srcs)
    add_library(${A_NAME} STATIC ${_srcs})
    target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
  tep_add_tests(${A_NAME} ${A_NAME})
endfunction()

function(tep_program)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TEP_PROGRAMS ${A_NAME})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  if(TEP_STATIC_PROGRAMS)
    target_link_options(${A_NAME} PRIVATE -static)
  endif()
endfunction()

function(tep_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TEP_BUILD_TESTS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} tep_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(TEP_STATIC_PROGRAMS)
    target_link_options(${A_NAME} PRIVATE -static)
  endif()
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  set_tests_properties(${A_NAME} PROPERTIES LABELS unit)
endfunction()

# Black-box tests: every tests/blackbox/test_*.py is one ctest entry run by Debian's pytest.
# The tests find the programs through the environment variables set here.
function(tep_blackbox_tests)
  if(NOT TEP_BUILD_TESTS OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  file(GLOB _pys CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.py)
  foreach(py IN LISTS _pys)
    get_filename_component(stem ${py} NAME_WE)
    add_test(NAME blackbox.${stem}
             COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${py}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(blackbox.${stem} PROPERTIES LABELS blackbox
      ENVIRONMENT "TEP_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()
