# The Windows build's test programs run under Wine (the toolchain file makes Wine's loader the
# emulator). Every program of a run shares one Wine prefix of the build's own (ORTEG_WINE_PREFIX,
# made on first use: about 18 s and 700 MB) and one Wine server: a server starts with the first
# program and, by default, ends a few seconds after the last, and a program that starts its own
# pays about 5 s; with one persistent server it starts in a fraction of a second. The CTest
# fixture "wine" starts that server before the first suite (wine.start) and ends it after the
# last (wine.stop), whichever suites a run selects. The suites' listing, made when CTest starts,
# starts a server that stays only 30 s after its last program, so a listing alone leaves none.
set(ORTEG_WINE_PREFIX "${PROJECT_BINARY_DIR}/wine" CACHE PATH
    "The Wine prefix the Windows test programs run in (made on first use)")
get_filename_component(orteg_wine_dir "${CMAKE_CROSSCOMPILING_EMULATOR}" DIRECTORY)
find_program(ORTEG_WINESERVER NAMES wineserver64 wineserver HINTS "${orteg_wine_dir}")
if(NOT ORTEG_WINESERVER)
  message(FATAL_ERROR "No Wine server beside ${CMAKE_CROSSCOMPILING_EMULATOR} (run scripts/install)")
endif()

# No debug channels: Wine's fixme lines would fill the tests' output.
set(ORTEG_EMULATOR_ENVIRONMENT "WINEPREFIX=${ORTEG_WINE_PREFIX}" "WINEDEBUG=-all"
    "WINESERVER=${ORTEG_WINESERVER}")
set(ORTEG_EMULATOR_FIXTURE wine)
set(orteg_wine_script "${CMAKE_CURRENT_LIST_DIR}/orteg-wine.cmake")
set(orteg_wine_args -DORTEG_WINE_PREFIX=${ORTEG_WINE_PREFIX}
    -DORTEG_WINESERVER=${ORTEG_WINESERVER} -DORTEG_WINE=${CMAKE_CROSSCOMPILING_EMULATOR})
add_test(NAME wine.start COMMAND "${CMAKE_COMMAND}" ${orteg_wine_args} -DACTION=start
                                 -P "${orteg_wine_script}")
add_test(NAME wine.stop COMMAND "${CMAKE_COMMAND}" ${orteg_wine_args} -DACTION=stop
                                -P "${orteg_wine_script}")
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
