# The stand-in WebView2 runtime (webview2_standin.h): a DLL named WebView2Loader.dll, built beside
# the desktop seam's test program (this folder's binary folder), which therefore loads it in place
# of the real loader; the test program links it for its control interface. It is never shipped:
# the installer takes the SDK's own loader (ORTEG_WEBVIEW2_LOADER).
#
# Its objects derive from classes generated from the SDK's header at build time
# (unimplemented.py), so that every method it does not implement answers E_NOTIMPL, recorded.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(standin_dir "${CMAKE_CURRENT_LIST_DIR}")
set(standin_generated "${CMAKE_CURRENT_BINARY_DIR}/webview2_standin")
# The interfaces the stand-in's objects implement.
set(standin_interfaces
    ICoreWebView2Environment ICoreWebView2Controller4 ICoreWebView2_11 ICoreWebView2Settings6
    ICoreWebView2Deferral ICoreWebView2HttpRequestHeaders ICoreWebView2HttpResponseHeaders
    ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse
    ICoreWebView2NavigationStartingEventArgs ICoreWebView2NavigationCompletedEventArgs
    ICoreWebView2ContentLoadingEventArgs ICoreWebView2SourceChangedEventArgs
    ICoreWebView2DOMContentLoadedEventArgs ICoreWebView2WebResourceRequestedEventArgs
    ICoreWebView2WebMessageReceivedEventArgs ICoreWebView2ProcessFailedEventArgs2
    ICoreWebView2NewWindowRequestedEventArgs ICoreWebView2PermissionRequestedEventArgs
    ICoreWebView2DownloadStartingEventArgs ICoreWebView2DownloadOperation
    ICoreWebView2AcceleratorKeyPressedEventArgs ICoreWebView2ContextMenuRequestedEventArgs
    ICoreWebView2ContextMenuTarget ICoreWebView2ContextMenuItemCollection
    ICoreWebView2ScriptDialogOpeningEventArgs ICoreWebView2BasicAuthenticationRequestedEventArgs
    ICoreWebView2BasicAuthenticationResponse)
add_custom_command(
  OUTPUT "${standin_generated}/webview2_unimplemented.h"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${standin_generated}"
  COMMAND Python3::Interpreter "${standin_dir}/unimplemented.py"
          "${ORTEG_WEBVIEW2_SDK}/include/WebView2.h"
          "${standin_generated}/webview2_unimplemented.h" ${standin_interfaces}
  DEPENDS "${standin_dir}/unimplemented.py" "${ORTEG_WEBVIEW2_SDK}/include/WebView2.h"
  COMMENT "The stand-in runtime's unimplemented methods"
  VERBATIM)

add_library(webview2_standin SHARED "${standin_dir}/standin.cpp" "${standin_dir}/exports.def"
                                    "${standin_generated}/webview2_unimplemented.h")
# The loader's own file name: a program loads it from its own folder first.
set_target_properties(webview2_standin PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
                                                  IMPORT_PREFIX "lib")
target_include_directories(webview2_standin PUBLIC "${standin_dir}"
                           PRIVATE "${standin_generated}")
target_link_libraries(webview2_standin PRIVATE webview2_sdk ole32 user32)
# Self-contained like the programs (no runtime DLL beside it), with the same answer to GCC 12's
# two copies of type_info's comparison (cmake/windows-x86_64.cmake).
target_link_options(webview2_standin PRIVATE -static -Wl,--allow-multiple-definition)
orteg_target_options(webview2_standin)

# The SDK's real loader, in a folder of its own below the tests (beside them the stand-in has its
# name), for the tests of the computer without the runtime.
add_custom_command(
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/webview2_real/WebView2Loader.dll"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${ORTEG_WEBVIEW2_LOADER}"
          "${CMAKE_CURRENT_BINARY_DIR}/webview2_real/WebView2Loader.dll"
  DEPENDS "${ORTEG_WEBVIEW2_LOADER}"
  VERBATIM)
add_custom_target(webview2_real_loader
                  DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/webview2_real/WebView2Loader.dll")

# The stand-in's own tests join the desktop seam's test program, which loads it as the shell does;
# that program is made later in the folder's file, so they join it once the folder is read.
function(_webview2_standin_tests source)
  if(TARGET desktop_tests)
    target_sources(desktop_tests PRIVATE "${source}")
    target_link_libraries(desktop_tests PRIVATE webview2_standin webview2_sdk shlwapi)
    add_dependencies(desktop_tests webview2_real_loader)
  endif()
endfunction()
cmake_language(DEFER CALL _webview2_standin_tests "${standin_dir}/standin_test.cpp")
