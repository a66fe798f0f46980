# kiv_module([USES module...] [LIBS library...] [TEST_USES module...] [TEST_LIBS library...])
#
# Declares the current folder, with all below it, as the static library kiv_<folder>. Its
# *_test.cpp files become the program <folder>_test, and its testing/ folder holds what the tests
# of this and higher modules share. USES names every module that it includes.
function(kiv_module)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "USES;LIBS;TEST_USES;TEST_LIBS")
  cmake_path(GET CMAKE_CURRENT_SOURCE_DIR FILENAME name)
  list(TRANSFORM arg_USES PREPEND kiv_)
  list(TRANSFORM arg_TEST_USES PREPEND kiv_)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.cpp)
  set(tests ${sources})
  set(fixtures ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER fixtures INCLUDE REGEX "^testing/")
  list(REMOVE_ITEM sources ${tests} ${fixtures})

  add_library(kiv_${name} STATIC ${sources})
  target_include_directories(kiv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kiv_${name} PUBLIC ${arg_USES} PRIVATE ${arg_LIBS})

  # What a test of this module links: the module, its fixtures and those of the modules below.
  set(below ${arg_USES} ${arg_TEST_USES})
  list(TRANSFORM below APPEND _testing)
  if(fixtures)
    add_library(kiv_${name}_testing STATIC EXCLUDE_FROM_ALL ${fixtures})
    set(scope PUBLIC)
  else()
    add_library(kiv_${name}_testing INTERFACE)
    set(scope INTERFACE)
  endif()
  target_link_libraries(kiv_${name}_testing ${scope} kiv_${name} ${below} GTest::gmock)

  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE kiv_${name}_testing ${arg_TEST_LIBS}
                                               GTest::gmock_main)
    set_target_properties(${name}_test PROPERTIES
                          RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name}_test --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
