// The web view over a given WebView2 loader: what `host_view` does with the loader the program
// ships beside itself, open to the tests, which run it over the stand-in runtime or the real
// loader. Included by desktop/windows/ and its tests alone.
//
// The loader is loaded by its whole path (never found along the system's search path, where
// another folder could put a library of the same name first) and stays loaded for the rest of
// the process: objects the runtime made through it may call into it after the view is gone.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/windows/hosted_view.h"

namespace desktop::windows::web_view2 {

// The name of the loader's file, beside the program.
inline constexpr std::wstring_view kLoaderFile = L"WebView2Loader.dll";

// The loader beside the running program.
[[nodiscard]] std::wstring shipped_loader();

// `host_view` over the loader at `loader`.
[[nodiscard]] std::expected<std::unique_ptr<HostedView>, ViewError> host_with(
    const std::wstring& loader, HWND parent, web_view::Options page);

// The modifier keys held with a key.
struct Modifiers {
  bool control = false, shift = false, alt = false;
};

// Whether `key` (a virtual key) with `held` is one of the browser's own keys that reload the
// page, go back or forward, print, save, open a file, open its tools or show the source. The
// runtime's setting switches them off; where the runtime is too old for it, the view holds them
// back by this list, which leaves the editing keys (copy, paste, cut, select all) to the page.
[[nodiscard]] bool is_browser_key(UINT key, Modifiers held);

// The folder in which the runtime keeps the view's own files, for the data folder `data_folder`
// (UTF-8): "<data_folder>\WebView2".
[[nodiscard]] std::wstring user_data_folder(std::string_view data_folder);

}  // namespace desktop::windows::web_view2
