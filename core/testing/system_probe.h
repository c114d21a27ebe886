// What the system under the tests can show, found out once by trying it in a folder of the
// probe's own, for tests whose subject the system (or the Windows emulation they run under)
// cannot show. A test that needs one skips with the probe's reason when it is missing, and runs
// by itself on a system that has it. Also the second drive the test command may map for the
// tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core::testing {

// Whether a symbolic link this process makes is seen by the platform's files as a link (Wine 8
// makes links that its Windows programs then cannot see at all).
[[nodiscard]] bool links_are_seen();
inline constexpr std::string_view kLinksUnseen =
    "a symbolic link made here is not seen as one by the platform's files (Wine 8 shows its "
    "programs no link at all)";

// A second drive for the tests (ORTEG_TEST_DRIVE, such as "O:"), which the test command maps to
// a folder of its own in the Wine prefix for a game folder on another drive than the data; none
// when it is not set. A test removes only what it made there.
[[nodiscard]] std::optional<std::string> test_drive();
inline constexpr std::string_view kNoTestDrive =
    "no second drive named in ORTEG_TEST_DRIVE (scripts/test maps one in the Wine prefix)";

}  // namespace core::testing
