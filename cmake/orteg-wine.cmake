# Starts (ACTION=start) or ends (ACTION=stop) the persistent Wine server of a test run, in the
# prefix ORTEG_WINE_PREFIX; start also makes the prefix when it has none yet. See OrtegWine.cmake.
# Input variables: ACTION, ORTEG_WINE_PREFIX, ORTEG_WINESERVER, ORTEG_WINE (the loader).
set(ENV{WINEPREFIX} "${ORTEG_WINE_PREFIX}")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINESERVER} "${ORTEG_WINESERVER}")
if(ACTION STREQUAL "start")
  file(MAKE_DIRECTORY "${ORTEG_WINE_PREFIX}")
  # A server already running for this prefix (one a listing started) makes this one end at
  # once; -k at the end ends whichever runs.
  # (Its output goes to no pipe, which the server staying behind would hold open.)
  execute_process(COMMAND "${ORTEG_WINESERVER}" -p OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  if(NOT EXISTS "${ORTEG_WINE_PREFIX}/system.reg")
    execute_process(COMMAND "${ORTEG_WINE}" wineboot --init RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "wineboot --init failed (${status}) in ${ORTEG_WINE_PREFIX}")
    endif()
  endif()
elseif(ACTION STREQUAL "stop")
  execute_process(COMMAND "${ORTEG_WINESERVER}" -k)
else()
  message(FATAL_ERROR "ACTION must be start or stop")
endif()
