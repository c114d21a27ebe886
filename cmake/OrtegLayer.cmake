# orteg_layer(<name> [LIBS <targets>...] [TEST_LIBS <targets>...] [SOURCES <files>...])
# Makes the static library <name> from every .cpp in the calling folder except the tests
# (x_test.cpp) plus SOURCES, and, when tests are on, the test program <name>_tests from the tests.
# Each GoogleTest suite is one CTest test named "<name>.<Suite>" (see OrtegSuites.cmake).
function(orteg_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS;TEST_LIBS;SOURCES")
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(APPEND sources ${arg_SOURCES})
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${arg_LIBS})
  orteg_target_options(${name})

  if(ORTEG_TESTS AND NOT ORTEG_FUZZ)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${arg_TEST_LIBS} GTest::gtest_main
                                                  GTest::gmock)
      orteg_target_options(${name}_tests)
      orteg_test_program(${name}_tests)
      orteg_test_suites(${name}_tests PREFIX "${name}."
                        ENVIRONMENT "ORTEG_BUILD_DIR=${PROJECT_BINARY_DIR}")
    endif()
  endif()
endfunction()
