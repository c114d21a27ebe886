// Compiled with the build's warnings to show that the SDK's header and the IDs generated for it
// hold together under mingw; it makes nothing that is linked.
#include <webview2_sdk.h>

namespace {

// Asks a web view for a later interface the way the window's code does.
[[maybe_unused]] HRESULT later_interface(ICoreWebView2* view, ICoreWebView2_4** later) {
  return view->QueryInterface(IID_PPV_ARGS(later));
}

[[maybe_unused]] bool same_id() {
  return IsEqualIID(__uuidof(ICoreWebView2Controller2), IID_ICoreWebView2Controller2) &&
         IsEqualIID(__uuidof(ICoreWebView2), IID_ICoreWebView2);
}

}  // namespace
