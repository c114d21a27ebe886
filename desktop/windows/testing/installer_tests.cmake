# The installer's tests under Wine: the stand-in launcher built as an older and a newer
# version, carrying the brand's icon and its version resource as the launcher does, an
# installer of each (made from packaging/windows/ as the launcher's own is), and the test
# program desktop_tests, which finds them all beside itself, with a copy of the icon file and
# the script they were made with. A third, of the version after this build's, is what the
# stand-in network offers as the launcher's next release in the Windows test run (app's
# self-update test): offered-release.txt names it, "<version> <installer>"; the installer's
# tests install it as a version newer than the one a passive installer brings.
math(EXPR next_patch "${PROJECT_VERSION_PATCH} + 1")
set(standin_versions old "0.0.1" new "${PROJECT_VERSION}"
                     next "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${next_patch}")
set(standin_installers "")
foreach(which old new next)
  list(FIND standin_versions ${which} at)
  math(EXPR at "${at} + 1")
  list(GET standin_versions ${at} version)
  set(standin launcher_standin_${which})
  add_executable(${standin} WIN32 "${CMAKE_CURRENT_SOURCE_DIR}/windows/testing/launcher_standin.cpp")
  target_compile_definitions(${standin} PRIVATE STANDIN_VERSION="${version}")
  target_link_libraries(${standin} PRIVATE desktop platform user32)
  target_link_options(${standin} PRIVATE -municode)
  orteg_target_options(${standin})
  orteg_windows_icon(${standin})
  orteg_windows_version(${standin} "${version}")
  orteg_windows_installer(TARGET standin_installer_${which}
                          OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/standin-${version}.exe"
                          PROGRAM "$<TARGET_FILE:${standin}>" VERSION "${version}" DEPENDS ${standin})
  list(APPEND standin_installers standin_installer_${which})
  set(standin_${which}_version "${version}")
endforeach()

file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/offered-release.txt"
     "${standin_next_version} ${CMAKE_CURRENT_BINARY_DIR}/standin-${standin_next_version}.exe\n")

file(GLOB desktop_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp")
if(desktop_tests)
  add_executable(desktop_tests ${desktop_tests})
  target_compile_definitions(desktop_tests PRIVATE STANDIN_OLD="${standin_old_version}"
                                                   STANDIN_NEW="${standin_new_version}"
                                                   STANDIN_NEXT="${standin_next_version}")
  target_link_libraries(desktop_tests PRIVATE desktop platform advapi32 shell32 ole32 uuid user32
                                              gdi32 dwmapi GTest::gtest_main GTest::gmock)
  orteg_target_options(desktop_tests)
  orteg_test_program(desktop_tests)
  orteg_test_suites(desktop_tests PREFIX "desktop.")
  add_dependencies(desktop_tests ${standin_installers})
  set(icon_copy "${CMAKE_CURRENT_BINARY_DIR}/icon.ico")
  add_custom_command(OUTPUT "${icon_copy}"
                     COMMAND "${CMAKE_COMMAND}" -E copy "${ORTEG_WINDOWS_ICON}" "${icon_copy}"
                     DEPENDS "${ORTEG_WINDOWS_ICON}" VERBATIM)
  # The script too: the tests read its table of texts, which is all a player may read on the
  # installer's pages.
  set(script_copy "${CMAKE_CURRENT_BINARY_DIR}/installer.nsi")
  add_custom_command(OUTPUT "${script_copy}"
                     COMMAND "${CMAKE_COMMAND}" -E copy "${ORTEG_INSTALLER_SCRIPT}" "${script_copy}"
                     DEPENDS "${ORTEG_INSTALLER_SCRIPT}" VERBATIM)
  add_custom_target(desktop_tests_icon DEPENDS "${icon_copy}" "${script_copy}")
  add_dependencies(desktop_tests desktop_tests_icon)
endif()
