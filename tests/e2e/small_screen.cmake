# The launcher on small screens: on 1024 × 640 the window at 0.8 with its page zoomed to fit; on
# 800 × 600, smaller than the window at three quarters, at 0.625 and still whole on the screen.
# Each on an X screen of its own with a window manager, against the stand-in network. Included by
# this folder's CMakeLists.txt.
foreach(screen 1024x640 800x600)
  if(screen STREQUAL "1024x640")
    set(test_name e2e.small_screen)
  else()
    set(test_name e2e.small_screen_${screen})
  endif()
  add_test(NAME ${test_name}
           COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/small_screen.sh" "${PROJECT_BINARY_DIR}" ${screen}
           WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
  # One README run from a source folder at a time (see this folder's CMakeLists.txt).
  set_tests_properties(${test_name} PROPERTIES
    LABELS "e2e" TIMEOUT 300 RESOURCE_LOCK readme-run COST 5000)
endforeach()
