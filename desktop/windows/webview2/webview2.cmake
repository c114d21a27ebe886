# WebView2 in the Windows build: the SDK's headers and loader, and (with the tests) the stand-in
# runtime the web view's tests run against. Included from desktop/CMakeLists.txt's Windows branch.
#
# The SDK is not in the source tree: scripts/windows-deps fetches it (one pinned NuGet version,
# its hash checked) into the Windows libraries' prefix, as ${ORTEG_WINDOWS_PREFIX}/webview2/
# (include/WebView2.h, x64/WebView2Loader.dll, LICENSE.txt). It is written for Microsoft's
# compiler; what mingw-w64 needs besides lives in this folder (see README.md):
#
#   webview2_sdk      INTERFACE target: the SDK's include folder (as a system folder: its MIDL
#                     output is not held to our warnings), EventToken.h, and the generated
#                     <webview2_sdk.h>, which code includes in place of <WebView2.h>.
#   webview2_loader   the SDK's WebView2Loader.dll as an imported library (GNU ld links to a DLL
#                     directly); the installer ships this file beside the program.
#   ORTEG_WEBVIEW2_LOADER  the same file's path, for whatever copies it.
set(ORTEG_WEBVIEW2_SDK "${ORTEG_WINDOWS_PREFIX}/webview2" CACHE PATH
    "The WebView2 SDK's folder (include/, x64/): the one scripts/windows-deps put in its prefix")
if(NOT EXISTS "${ORTEG_WEBVIEW2_SDK}/include/WebView2.h"
   OR NOT EXISTS "${ORTEG_WEBVIEW2_SDK}/x64/WebView2Loader.dll")
  message(FATAL_ERROR "No WebView2 SDK in \"${ORTEG_WEBVIEW2_SDK}\" (include/WebView2.h, "
                      "x64/WebView2Loader.dll): run scripts/windows-deps again and pass the "
                      "folder it prints as ORTEG_WINDOWS_PREFIX")
endif()
set(ORTEG_WEBVIEW2_LOADER "${ORTEG_WEBVIEW2_SDK}/x64/WebView2Loader.dll" CACHE INTERNAL
    "The SDK's loader DLL, shipped beside the program")

set(webview2_generated "${CMAKE_CURRENT_BINARY_DIR}/webview2_sdk")
add_custom_command(
  OUTPUT "${webview2_generated}/webview2_sdk.h"
  COMMAND "${CMAKE_COMMAND}" "-DHEADER=${ORTEG_WEBVIEW2_SDK}/include/WebView2.h"
          "-DOUTPUT=${webview2_generated}/webview2_sdk.h"
          -P "${CMAKE_CURRENT_LIST_DIR}/uuids.cmake"
  DEPENDS "${ORTEG_WEBVIEW2_SDK}/include/WebView2.h" "${CMAKE_CURRENT_LIST_DIR}/uuids.cmake"
  COMMENT "Interface IDs of the WebView2 SDK for mingw"
  VERBATIM)
add_custom_target(webview2_uuids DEPENDS "${webview2_generated}/webview2_sdk.h")

add_library(webview2_sdk INTERFACE)
target_include_directories(webview2_sdk SYSTEM INTERFACE "${CMAKE_CURRENT_LIST_DIR}"
                           "${ORTEG_WEBVIEW2_SDK}/include" "${webview2_generated}")
target_link_libraries(webview2_sdk INTERFACE ole32 uuid)
add_dependencies(webview2_sdk webview2_uuids)

add_library(webview2_loader SHARED IMPORTED GLOBAL)
set_target_properties(webview2_loader PROPERTIES IMPORTED_LOCATION "${ORTEG_WEBVIEW2_LOADER}"
                                                 IMPORTED_IMPLIB "${ORTEG_WEBVIEW2_LOADER}")

# The headers hold to the build's warnings, -Werror included, with every interface's ID usable:
# built with the desktop seam so that a new SDK that breaks this breaks the build at once.
add_library(webview2_probe OBJECT "${CMAKE_CURRENT_LIST_DIR}/probe.cpp")
target_link_libraries(webview2_probe PRIVATE webview2_sdk)
orteg_target_options(webview2_probe)
add_dependencies(desktop webview2_probe)

if(ORTEG_TESTS)
  include("${CMAKE_CURRENT_LIST_DIR}/../testing/webview2_standin/standin.cmake")
endif()
