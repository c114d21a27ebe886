# orteg_test_suites(<target> PREFIX <prefix> [ENVIRONMENT <name=value>...] [FIRST <Suite>...])
# Registers one CTest test per GoogleTest suite of the test program <target>, named
# <prefix><Suite> and running `<target> --gtest_filter=<Suite>.*` in the calling build folder.
# The suites are listed when CTest starts, again whenever the program is newer than the last
# listing (cmake/orteg-suites.cmake does it). The FIRST suites take a minute or more: CTest
# starts them first, beside the short ones, so they do not make the run's tail on two cores.
#
# One process per suite rather than per test: each start of a sanitized test program costs about
# a second of processor time before its first test (the loader binds every symbol of a hundred
# libraries, and the leak check walks the heap at the end), which for a thousand one-test
# processes was a sixth of the whole test run on two cores. The tests of one suite share a
# fixture and a file, and have run together under `<program>` alone all along.
#
# A cross build's programs run through CMAKE_CROSSCOMPILING_EMULATOR, with the environment
# ORTEG_EMULATOR_ENVIRONMENT (name=value...) and, when ORTEG_EMULATOR_FIXTURE names a CTest
# fixture, inside it (the Windows build's fixture keeps one Wine server for the whole run; see
# cmake/OrtegWine.cmake).
set(ORTEG_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/orteg-suites.cmake")

function(orteg_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "ENVIRONMENT;FIRST")
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(emulator "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    list(APPEND arg_ENVIRONMENT ${ORTEG_EMULATOR_ENVIRONMENT})
  endif()
  file(GENERATE OUTPUT "${base}_suites_include.cmake" CONTENT
"set(orteg_program [==[$<TARGET_FILE:${target}>]==])
set(orteg_prefix [==[${arg_PREFIX}]==])
set(orteg_listing [==[${base}_suites.cmake]==])
set(orteg_folder [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(orteg_environment [==[${arg_ENVIRONMENT}]==])
set(orteg_first [==[${arg_FIRST}]==])
set(orteg_emulator [==[${emulator}]==])
set(orteg_fixture [==[${ORTEG_EMULATOR_FIXTURE}]==])
set(orteg_cmake [==[${CMAKE_COMMAND}]==])
set(orteg_settings [==[${base}_suites_include.cmake]==])
include([==[${ORTEG_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_suites_include.cmake")
endfunction()
