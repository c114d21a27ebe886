# orteg_layer_glob(<var> <folder>)
# Every .cpp under <folder>, at any depth, so that a file moved into a subfolder stays in the
# build; except what lies in a folder whose files are built as targets of their own: testing/
# (the layer's test helpers), testdata/, fuzz/, tools/ (build-time generators), program/ (the
# program's entry) and page_test/; and what lies in the other system's folder (linux/ in the
# Windows build, windows/ in the Linux one).
function(orteg_layer_glob var folder)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${folder}/*.cpp")
  string(LENGTH "${folder}/" prefix)
  if(WIN32)
    set(other linux)
  else()
    set(other windows)
  endif()
  set(kept "")
  foreach(file ${found})
    string(SUBSTRING "${file}" ${prefix} -1 relative)
    if(NOT relative MATCHES "(^|/)(testing|testdata|fuzz|tools|program|page_test|${other})/")
      list(APPEND kept "${file}")
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# orteg_layer(<name> [LIBS <targets>...] [TEST_LIBS <targets>...] [WINDOWS_TEST_LIBS <targets>...]
#             [SOURCES <files>...] [WINDOWS_SKIP <files>...] [FIRST <Suite>...])
# Makes the static library <name> from every .cpp under the calling folder, its subfolders
# included, except the tests (x_test.cpp) and the test helpers (any testing/ folder, which is a
# library of its own), plus SOURCES; and, when tests are on, the test program <name>_tests from
# the tests found the same way. Each GoogleTest suite is one CTest test named "<name>.<Suite>"
# (see OrtegSuites.cmake); the FIRST suites start first. WINDOWS_TEST_LIBS, when given, take the
# place of TEST_LIBS in the Windows build (whose tests reach the stand-in network as a Linux
# program, not in their own process). WINDOWS_SKIP names files (relative to the calling folder,
# sources or tests) that the Windows build leaves out: what needs a part Windows does not have yet.
function(orteg_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" ""
                        "LIBS;TEST_LIBS;WINDOWS_TEST_LIBS;SOURCES;WINDOWS_SKIP;FIRST")
  set(skipped "")
  if(WIN32)
    if(DEFINED arg_WINDOWS_TEST_LIBS)
      set(arg_TEST_LIBS ${arg_WINDOWS_TEST_LIBS})
    endif()
    list(TRANSFORM arg_WINDOWS_SKIP PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE skipped)
  endif()
  orteg_layer_glob(sources "${CMAKE_CURRENT_SOURCE_DIR}")
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(skipped)
    list(REMOVE_ITEM sources ${skipped})
  endif()
  list(APPEND sources ${arg_SOURCES})
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${arg_LIBS})
  orteg_target_options(${name})
  orteg_unity_library(${name})

  # The stand-in network is not built for Windows (it runs as a Linux program there): a layer
  # whose tests start it in their own process builds them for Windows once it names the
  # WINDOWS_TEST_LIBS they link there instead (its tests then reach the stand-in from outside,
  # see core/testing/remote_devnet.h).
  if(WIN32 AND "devnet" IN_LIST arg_TEST_LIBS)
    message(STATUS "${name}_tests: not built for Windows (they start the stand-in network)")
  elseif(ORTEG_TESTS AND NOT ORTEG_FUZZ)
    orteg_layer_glob(tests "${CMAKE_CURRENT_SOURCE_DIR}")
    list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
    if(skipped)
      list(REMOVE_ITEM tests ${skipped})
    endif()
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${arg_TEST_LIBS} GTest::gtest_main
                                                  GTest::gmock)
      orteg_target_options(${name}_tests)
      orteg_test_program(${name}_tests)
      orteg_test_suites(${name}_tests PREFIX "${name}."
                        ENVIRONMENT "ORTEG_BUILD_DIR=${PROJECT_BINARY_DIR}" FIRST ${arg_FIRST})
    endif()
  endif()
endfunction()
