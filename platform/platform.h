// What differs between operating systems sits behind this folder: one small header per
// facility, with the Linux side in linux/ and the Windows side in windows/. This header names the
// build's platform.
#pragma once

#include <string_view>

namespace platform {

// The manifest's name for the platform this program was built for.
#ifdef _WIN32
inline constexpr std::string_view kPlatformName = "windows-x86_64";
#else
inline constexpr std::string_view kPlatformName = "linux-x86_64";
#endif

[[nodiscard]] std::string_view platform_name();

}  // namespace platform
