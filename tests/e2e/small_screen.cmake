# The launcher on a 1024 × 640 screen: the window at 0.8 with its page zoomed to fit, on an X
# screen of its own with a window manager, against the stand-in network. Included by this
# folder's CMakeLists.txt.
add_test(NAME e2e.small_screen
         COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/small_screen.sh" "${PROJECT_BINARY_DIR}"
         WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
# The development edition names fixed ports of the stand-in network, so no two runs overlap.
set_tests_properties(e2e.small_screen PROPERTIES
  LABELS "e2e" TIMEOUT 300 RESOURCE_LOCK devnet-ports COST 5000)
