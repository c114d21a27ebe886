// Whether the system's folder watch tells of changes inside folders that were there before it
// started, found out once by trying it in a folder of the probe's own. Windows and Linux do;
// Wine 8 never tells of them (only of changes at the root and in folders made later). A test
// whose subject is such a change skips with `kOldFoldersUnseen` where they go untold, and runs by
// itself on a system that tells of them.
#pragma once

#include <string_view>

namespace core::testing {

[[nodiscard]] bool watch_sees_inside_old_folders();
inline constexpr std::string_view kOldFoldersUnseen =
    "the system's folder watch does not tell of changes inside folders that were there before "
    "it started (Wine 8 does not; Windows and Linux do)";

}  // namespace core::testing
