// What the system under the tests can show, found out once by trying it in a folder of the
// probe's own, for tests whose subject the system (or the Windows emulation they run under)
// cannot show. A test that needs one skips with the probe's reason when it is missing, and runs
// by itself on a system that has it.
#pragma once

#include <string_view>

namespace core::testing {

// Whether a symbolic link this process makes is seen by the platform's files as a link (Wine 8
// makes links that its Windows programs then cannot see at all).
[[nodiscard]] bool links_are_seen();
inline constexpr std::string_view kLinksUnseen =
    "a symbolic link made here is not seen as one by the platform's files (Wine 8 shows its "
    "programs no link at all)";

// Whether the platform's files can lock an open folder, as the game folder's preparation does.
[[nodiscard]] bool folders_lock();
inline constexpr std::string_view kFoldersDoNotLock =
    "the platform's files cannot lock an open folder here (on Windows LockFileEx refuses a "
    "folder's handle), and the game folder's preparation locks its folder";

}  // namespace core::testing
