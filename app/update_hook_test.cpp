/*
 * Tests the update hook from the release answer to the installer, mostly with packages signed in
 * the test by a key of its own. A fixture builds the hook around that key, a fake installer and
 * two counters, so that a test can see whether a package was handed over and whether the program
 * was told to leave or restart. The tables start from a sound answer, signature or key, change one
 * thing and compare the exact error text. The last tests, left out on Windows, fetch a release
 * over sockets and compare the signatures with those of the minisign program in both directions.
 */
#include "app/update_hook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http.h"
#include "core/testing/temp_dir.h"
#include "proto/testing/release_signer.h"
#ifndef _WIN32
#include "devnet/network.h"
#include "devnet/updates.h"
#endif

namespace app {
namespace {

using Code = front::InstallOutcome::Code;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using nlohmann::json;
using proto::testing::ReleaseSigner;

constexpr std::string_view kTarget = "linux-x86_64";
constexpr std::string_view kOtherTarget = "windows-x86_64";
// The answers mostly offer 0.3.3, one step above this, so that they count as newer and the checks
// behind the comparison are reached.
constexpr proto::Version kCurrent{0, 3, 2};
// The running program as setup found it: not this test program.
const std::filesystem::path kProgram = std::filesystem::path("/opt/moved/Ортег") / "orteg";
const std::string kPackage = "MZ the package of 0.3.3 " + std::string(1000, 'p');

// An installer that answers as the test says and remembers what it was given.
class FakeInstaller final : public desktop::installer::Installer {
 public:
  std::expected<void, desktop::installer::Error> start(
      std::string_view package, const std::filesystem::path& folder) override {
    // The call is recorded before the refusal is considered, so a test sees what was handed over
    // even when the start fails.
    started.emplace_back(package);
    folders.push_back(folder);
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  // Without a value the start succeeds.
  std::optional<desktop::installer::Error> refusal;
  std::vector<std::string> started;
  std::vector<std::filesystem::path> folders;
};

// The release answer of `version` for the given targets, signed by `signature`.
json answer_of(std::string_view version, std::string_view signature,
               std::vector<std::string> targets = {std::string(kTarget)}) {
  // Every target gets the same signature, although a signature names one target at most. Tests
  // that need a matching one for each entry replace it afterwards.
  json platforms = json::object();
  for (const auto& target : targets) {
    platforms[target] = {{"url", "https://updates.example/package"}, {"signature", signature}};
  }
  return {{"version", version},
          {"notes", "* Быстрее\n* Новый фон"},
          {"pub_date", "2024-05-01T12:00:00Z"},
          {"platforms", platforms}};
}

// The text of a refusal, or "(verified)" when the check passed.
std::string refusal(const std::expected<void, std::string>& checked) {
  // Calling error() on a result that holds a value is not allowed, so a success gets a text of its
  // own, and the two can be compared with one EXPECT_EQ.
  return checked ? "(verified)" : checked.error();
}

// The url and the notes stay empty, because verify and install take what they need from the
// answer's text alone.
front::ReleaseInfo release_of(const json& answer) {
  return {.version = answer.value("version", ""), .answer = answer.dump()};
}

// The signature text's lines, and the Base64 of lines put together again.
std::vector<std::string> lines_of(const std::string& text) {
  // Each line has to end in a line feed, the last one included, which is also how joined writes
  // them back.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}
// Undoes lines_of and adds the outer Base64, so the result can stand as the `signature` of an
// answer.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return proto::testing::base64(text);
}

// GoogleTest builds a new fixture for each test, so the counters start at 0 and the installer's
// lists are empty every time.
class UpdateHookTest : public ::testing::Test {
 protected:
  std::shared_ptr<AppUpdateHook> make_hook(const std::string& key, bool version_required = true,
                                           std::string_view target = kTarget) {
    // The hook keeps a pointer to the fake installer and, in its two functions, one to the
    // fixture, so it must not be used after the test has ended.
    auto hook = AppUpdateHook::make({.settings = {key, version_required, "passive"},
                                     .target = std::string(target),
                                     .current = kCurrent,
                                     .installer = &installer_,
                                     .program = kProgram,
                                     .leave = [this] { ++left_; },
                                     .restart = [this] { ++restarted_; }});
    // The text after << is evaluated only when the expectation fails, so error() is not called on
    // a hook that was built. The other tests rely on the same rule.
    EXPECT_TRUE(hook) << hook.error();
    return hook ? *hook : nullptr;
  }

  // This gives the finished Base64 text for an answer, whereas text_of below gives the plain four
  // lines, which a test can change before it encodes them.
  std::string sign(std::string_view version, std::string_view target = kTarget) const {
    return signer_.sign_release(kPackage, version, target);
  }
  std::string text_of(std::string_view comment,
                      ReleaseSigner::Form form = ReleaseSigner::Form::Prehashed) const {
    return signer_.signature_text(kPackage, comment, form);
  }

  ReleaseSigner signer_;
  FakeInstaller installer_;
  int left_ = 0;
  int restarted_ = 0;
  // This has to stay the last member: its initializer uses the signer and captures the installer
  // and the counters, and members are built in the order of their declaration.
  std::shared_ptr<AppUpdateHook> hook_ = make_hook(signer_.update_key());
};

TEST_F(UpdateHookTest, ASoundAnswerAndPackageVerify) {
  const json answer = answer_of("0.3.3", sign("0.3.3"));
  const auto release = hook_->check(answer.dump());
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(*release);
  // The whole structure is compared, so the answer has to come back byte for byte, as verify will
  // read it again.
  EXPECT_EQ(**release, (front::ReleaseInfo{.version = "0.3.3",
                                           .notes = "* Быстрее\n* Новый фон",
                                           .url = "https://updates.example/package",
                                           .answer = answer.dump()}));
  const auto verified = hook_->verify(**release, kPackage);
  EXPECT_TRUE(verified) << verified.error();
  EXPECT_TRUE(hook_->uses_installer());
}

TEST_F(UpdateHookTest, TheTopLevelFormAndAnAnswerWithoutExtras) {
  // There is no `platforms`, `notes` or `pub_date` here, and `something` is a member that the
  // reader does not know and has to skip.
  const json answer = {{"version", "0.4.0"},
                       {"url", "https://updates.example/p"},
                       {"signature", sign("0.4.0")},
                       {"name", "v0.4.0"},
                       {"something", {1, 2}}};
  const auto release = hook_->check(answer.dump());
  ASSERT_TRUE(release && *release);
  EXPECT_EQ((*release)->notes, "");
  EXPECT_EQ((*release)->url, "https://updates.example/p");
  EXPECT_TRUE(hook_->verify(**release, kPackage));
}

// Each case goes through both verify and install, which have to give the same text. Where a
// signature has several things wrong with it, the text belongs to the check that comes first.
TEST_F(UpdateHookTest, RefusesBadSignaturesWithAClearText) {
  ReleaseSigner other;
  auto lines = lines_of(text_of("timestamp:1\tfile:package\tversion:0.3.3\ttarget:linux-x86_64"));
  ASSERT_EQ(lines.size(), 4u);
  // Only the timestamp changes, so the version and the target are still right and the package's
  // signature still holds. Nothing but the signature over the comment can refuse it.
  auto changed_comment = lines;
  changed_comment[2] =
      "trusted comment: timestamp:2\tfile:package\tversion:0.3.3\ttarget:linux-x86_64";
  auto no_global = lines;
  no_global.pop_back();
  auto extra = lines;
  extra.push_back("more");
  std::string changed_package = kPackage;
  // Flips the lowest bit of the "k" in "package", which makes it a "j"; the length stays the same.
  changed_package[10] ^= 1;
  const std::string good = sign("0.3.3");
  // libsodium alone reads any byte above 0x7F as "/": the same signature under another text.
  // The answer is JSON, so such bytes come as UTF-8: "¿" (C2 BF) for "//". The untrusted
  // comment is free to hold bytes FF, whose Base64 is "/".
  auto slashes = lines;
  // The prefix has 19 characters, so its last space and two of the FF bytes form one group of
  // three, which encodes to "IP//". The other three bytes give "////".
  slashes[0] = "untrusted comment: \xFF\xFF\xFF\xFF\xFF";
  std::string high_bytes = joined(slashes);
  ASSERT_NE(high_bytes.find("//"), std::string::npos);
  // Two characters give way to two bytes, so the length does not change, and the bytes are valid
  // UTF-8, which the JSON library demands when it writes a text.
  high_bytes.replace(high_bytes.find("//"), 2, "\xC2\xBF");
  // A sound signature whose Base64 text ends in padding, whatever the length of its comment.
  std::string padded = good;
  // Base64 has no padding only when the length divides by three, so one added space is enough if
  // the first try has none. Spaces at the end of the trusted comment make no items, and the
  // signature stays sound.
  for (std::string pad; !padded.ends_with('='); pad += ' ') {
    padded = proto::testing::base64(text_of("version:0.3.3 target:linux-x86_64" + pad));
  }

  // The version is looked for before the target, so the cases that name neither, or two versions
  // and no target, report the version. The short line loses four Base64 characters, which are
  // three bytes: it still decodes, but to 71 bytes instead of 74. An empty signature decodes to no
  // lines at all and so lacks the first comment.
  const struct {
    std::string name;
    std::string signature;
    std::string package;
    std::string text;
  } cases[] = {
      {"one changed byte", good, changed_package, "the signature does not hold for the package"},
      {"another key", other.sign_release(kPackage, "0.3.3", kTarget), kPackage,
       "the signature was made with another key"},
      {"a changed trusted comment", joined(changed_comment), kPackage,
       "the signature of the trusted comment does not hold"},
      {"an older version's signature", sign("0.3.1"), kPackage,
       "the trusted comment does not name the version 0.3.3"},
      {"a longer version", sign("0.3.33"), kPackage,
       "the trusted comment does not name the version 0.3.3"},
      {"no version at all", proto::testing::base64(text_of("timestamp:1\tfile:package")), kPackage,
       "the trusted comment does not name the version 0.3.3"},
      {"two versions", proto::testing::base64(text_of("version:0.3.3 version:0.3.1")), kPackage,
       "the trusted comment does not name the version 0.3.3"},
      {"the legacy form",
       proto::testing::base64(
           text_of("version:0.3.3 target:linux-x86_64", ReleaseSigner::Form::Legacy)),
       kPackage,
       "the signature is of the legacy form, which signs the whole package; only prehashed "
       "signatures are taken"},
      {"no global line", joined(no_global), kPackage, "the signature has no global signature line"},
      {"a line after the global one", joined(extra), kPackage,
       "the signature has lines after its global signature"},
      {"no trusted comment", joined({lines[0], lines[1]}), kPackage,
       "the signature has no trusted comment line"},
      {"no untrusted comment", joined({lines[1], lines[2], lines[3]}), kPackage,
       "the signature has no untrusted comment line"},
      {"a short signature line", joined({lines[0], lines[1].substr(4), lines[2], lines[3]}),
       kPackage, "the signature line is not a signature of the minisign format"},
      {"bad Base64", "not base64!", kPackage, "the signature is not Base64 text"},
      {"Base64 with garbage after it", good + "x", kPackage, "the signature is not Base64 text"},
      {"Base64 without padding", padded.substr(0, padded.find('=')), kPackage,
       "the signature is not Base64 text"},
      {"bytes above 0x7F for \"//\"", high_bytes, kPackage, "the signature is not Base64 text"},
      {"empty", "", kPackage, "the signature has no untrusted comment line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer itself is sound and offers 0.3.3 in every case, so a refusal can come only from
    // the signature or the package.
    const auto release = release_of(answer_of("0.3.3", c.signature));
    const auto verified = hook_->verify(release, c.package);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.text);
    const auto outcome = hook_->install(release, c.package);
    EXPECT_EQ(outcome, (front::InstallOutcome{Code::kFailed, c.text}));
  }
  // Checked once after the loop, this covers all the cases: none of them reached the installer,
  // and none ended the program.
  EXPECT_TRUE(installer_.started.empty()) << "a package that does not verify was run";
  EXPECT_EQ(left_, 0);
}

// A package built for one platform is signed for that target; under another target's entry,
// or under the top-level form of an answer, it is refused before any installer sees it.
TEST_F(UpdateHookTest, APackageSignedForAnotherTargetIsRefused) {
  const std::string kNoTarget = "the trusted comment does not name the target linux-x86_64";
  auto lines = lines_of(text_of("timestamp:1\tfile:package\tversion:0.3.3"));
  ASSERT_EQ(lines.size(), 4u);
  // The untrusted comment is not signed: naming the target there binds nothing.
  auto untrusted_target = lines;
  // Both signatures still hold after this change, so the text is refused only because the item is
  // not in the trusted comment.
  untrusted_target[0] = "untrusted comment: target:linux-x86_64";
  const auto comment = [&](std::string_view text) { return proto::testing::base64(text_of(text)); };

  // All of these name version 0.3.3 and are properly signed for the package, so the version check
  // passes and the target check is the one that refuses. A longer, a shorter and an empty target
  // show that the value is compared whole, and the capitals that case matters.
  const struct {
    std::string name;
    std::string signature;
  } cases[] = {
      {"another target's signature", sign("0.3.3", kOtherTarget)},
      {"signed before targets were bound", comment("timestamp:1\tfile:package\tversion:0.3.3")},
      {"the target only in the untrusted comment", joined(untrusted_target)},
      {"a longer target", comment("version:0.3.3\ttarget:linux-x86_64-musl")},
      {"a shorter target", comment("version:0.3.3\ttarget:linux")},
      {"the target in capitals", comment("version:0.3.3\ttarget:LINUX-X86_64")},
      {"the target without its item name", comment("version:0.3.3\tlinux-x86_64")},
      {"an empty target", comment("version:0.3.3\ttarget:")},
      {"two targets", comment("version:0.3.3\ttarget:linux-x86_64\ttarget:windows-x86_64")},
      {"two targets the other way",
       comment("version:0.3.3 target:windows-x86_64 target:linux-x86_64")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json top_level = {{"version", "0.3.3"},
                            {"url", "https://updates.example/package"},
                            {"signature", c.signature}};
    // The top-level form has no entry to look up, so there the trusted comment is the only place
    // where a target is named. Both forms have to end in the same refusal.
    for (const auto& answer : {answer_of("0.3.3", c.signature), top_level}) {
      const auto release = release_of(answer);
      const auto verified = hook_->verify(release, kPackage);
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), kNoTarget);
      EXPECT_EQ(hook_->install(release, kPackage),
                (front::InstallOutcome{Code::kFailed, kNoTarget}));
    }
  }
  EXPECT_TRUE(installer_.started.empty()) << "a package for another target was run";
  EXPECT_EQ(left_, 0);

  // The order and the separator of the items do not matter.
  for (const std::string text : {"target:linux-x86_64 version:0.3.3",
                                 "timestamp:1\tfile:package\tversion:0.3.3\ttarget:linux-x86_64",
                                 "target:linux-x86_64\ttarget:linux-x86_64 version:0.3.3"}) {
    SCOPED_TRACE(text);
    const auto verified = hook_->verify(release_of(answer_of("0.3.3", comment(text))), kPackage);
    EXPECT_TRUE(verified) << verified.error();
  }
}

// The stand-in host signs each target's entry for that target: each hook takes its own entry,
// and refuses the other's signature put under its own name, although the bytes are the same.
TEST_F(UpdateHookTest, EachTargetTakesOnlyItsOwnSignature) {
  // Both hooks share one key, so the key id and the signatures hold for either of them, and only
  // the target item can tell the two apart.
  const auto other_hook = make_hook(signer_.update_key(), true, kOtherTarget);
  const json answer =
      answer_of("0.3.3", sign("0.3.3"), {std::string(kTarget), std::string(kOtherTarget)});
  json both = answer;
  // answer_of put this launcher's signature under both targets; here the other target gets its
  // own.
  both["platforms"][std::string(kOtherTarget)]["signature"] = sign("0.3.3", kOtherTarget);
  json swapped = both;
  swapped["platforms"][std::string(kTarget)]["signature"] = sign("0.3.3", kOtherTarget);
  swapped["platforms"][std::string(kOtherTarget)]["signature"] = sign("0.3.3", kTarget);

  const auto ours = hook_->verify(release_of(both), kPackage);
  EXPECT_TRUE(ours) << ours.error();
  const auto theirs = other_hook->verify(release_of(both), kPackage);
  EXPECT_TRUE(theirs) << theirs.error();
  // The lookup succeeds and both signatures hold, so the refusal comes from the very last check.
  EXPECT_EQ(refusal(hook_->verify(release_of(swapped), kPackage)),
            "the trusted comment does not name the target linux-x86_64");
  EXPECT_EQ(refusal(other_hook->verify(release_of(swapped), kPackage)),
            "the trusted comment does not name the target windows-x86_64");
}

TEST_F(UpdateHookTest, WithoutTheSignedVersionAnOlderLabelPassesButNotAnotherTarget) {
  // With the setting off, verify leaves the version out of what the comment must name, so a
  // package signed as 0.3.1 passes under an answer for 0.3.3. The target is asked for either way.
  const auto hook = make_hook(signer_.update_key(), /*version_required=*/false);
  EXPECT_TRUE(hook->verify(release_of(answer_of("0.3.3", sign("0.3.1"))), kPackage));
  const auto other =
      hook->verify(release_of(answer_of("0.3.3", sign("0.3.3", kOtherTarget))), kPackage);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "the trusted comment does not name the target linux-x86_64");
}

TEST_F(UpdateHookTest, RefusesAnswersItCannotUse) {
  const std::string good = sign("0.3.3");
  json no_platforms_no_signature = {{"version", "0.3.3"}, {"url", "https://u.example/p"}};
  json no_platforms_no_url = {{"version", "0.3.3"}, {"signature", good}};
  json bad_date = answer_of("0.3.3", good);
  bad_date["pub_date"] = "yesterday";
  const std::string kBadDate =
      "invalid value for `pub_date`: expected an RFC 3339 date and time, such as "
      "2024-05-01T12:00:00Z";
  // The two JSON cases pin the reader's own messages, which the hook passes on unchanged. In the
  // last one the object is 29 characters long, and the missing field is noticed at its closing
  // brace, hence column 29.
  const struct {
    std::string name;
    std::string answer;
    std::string text;
  } cases[] = {
      {"no platforms and no signature", no_platforms_no_signature.dump(),
       "the `signature` field was not set on the updater response"},
      {"no platforms and no url", no_platforms_no_url.dump(),
       "the `url` field was not set on the updater response"},
      {"platforms without this target", answer_of("0.3.3", good, {"windows-x86_64"}).dump(),
       "the platform `linux-x86_64` was not found on the response `platforms` object"},
      {"a pub_date that is no date", bad_date.dump(), kBadDate},
      {"a version that is no version", answer_of("v0.3.3", good).dump(),
       "invalid value for `version`: expected a version of three numbers separated by dots"},
      {"no JSON", "<html>", "expected value at line 1 column 1"},
      {"no version", R"({"url":"https://u.example/p"})",
       "missing field `version` at line 1 column 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = hook_->check(c.answer);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.text);
    // The version given beside the answer does not help: verify reads the answer again, through
    // the same function as check, and so fails with the same text.
    const auto verified = hook_->verify({.version = "0.3.3", .answer = c.answer}, kPackage);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.text);
  }
}

TEST_F(UpdateHookTest, DatesOfTheAnswer) {
  // The pairs around the end of February test the leap years: 2024 and 2000 have a 29th, 2023 and
  // 1900 do not. Small letters for T and Z are taken, but a space in place of the T is not, nor is
  // one after the end.
  const struct {
    std::string date;
    bool taken;
  } cases[] = {
      {"2024-05-01T12:00:00Z", true},
      {"2024-05-01t12:00:00z", true},
      {"2024-02-29T23:59:59.123+03:00", true},
      {"2023-12-31T00:00:00-11:30", true},
      {"2023-02-29T12:00:00Z", false},
      {"2024-13-01T12:00:00Z", false},
      {"2024-05-01 12:00:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T12:00:00", false},
      {"2024-05-01T12:00:00.Z", false},
      {"2024-05-01", false},
      {"2024-05-01T12:00:00Z ", false},
      {"1900-02-29T00:00:00Z", false},
      {"2000-02-29T00:00:00Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    json answer = answer_of("0.3.3", sign("0.3.3"));
    answer["pub_date"] = c.date;
    // Only the date differs between the cases, so whether check succeeds tells whether the date
    // was taken.
    EXPECT_EQ(hook_->check(answer.dump()).has_value(), c.taken);
  }
  json no_date = answer_of("0.3.3", sign("0.3.3"));
  // A null counts as a date that is not there, not as a malformed one.
  no_date["pub_date"] = nullptr;
  EXPECT_TRUE(hook_->check(no_date.dump()));
}

TEST_F(UpdateHookTest, TheSameOrAnOlderVersionIsNothingNewer) {
  // The equal version is not newer either. 0.2.9 has a higher last number than 0.3.2 but a lower
  // middle one, so the numbers have to be compared from the left.
  for (const std::string version : {"0.3.2", "0.3.1", "0.2.9"}) {
    SCOPED_TRACE(version);
    // Nothing newer wins over a missing target: there is nothing to look for.
    const json answer = answer_of(version, sign(version), {"windows-x86_64"});
    const auto checked = hook_->check(answer.dump());
    ASSERT_TRUE(checked) << checked.error();
    // For check this is a success without a release, while verify, install and update_for_version
    // below report the same situation as an error.
    EXPECT_EQ(*checked, std::nullopt);
    const auto verified = hook_->verify(release_of(answer), kPackage);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "the version is not newer than this one");
    EXPECT_EQ(hook_->install(release_of(answer), kPackage),
              (front::InstallOutcome{Code::kFailed, "the version is not newer than this one"}));
    const auto update = main::update_for_version(answer.dump(), kCurrent, kTarget);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error(), "the version is not newer than this one");
  }
  EXPECT_TRUE(installer_.started.empty());
}

TEST_F(UpdateHookTest, UpdateForVersionDescribesTheRelease) {
  const std::string signature = sign("1.0.0");
  const auto update =
      main::update_for_version(answer_of("1.0.0", signature).dump(), kCurrent, kTarget);
  ASSERT_TRUE(update) << update.error();
  // The date stays the text that the answer wrote, and the signature is handed on still in its
  // Base64 form.
  EXPECT_EQ(*update, (UpdateDescription{.version = "1.0.0",
                                        .notes = "* Быстрее\n* Новый фон",
                                        .pub_date = "2024-05-01T12:00:00Z",
                                        .url = "https://updates.example/package",
                                        .signature = signature}));
}

TEST_F(UpdateHookTest, InstallHandsAVerifiedPackageToTheInstaller) {
  using desktop::installer::Error;
  using platform::files::IoKind;
  // The first three refusals have to give kNoRights and the next two kFailed. The elevation case
  // sets no kind of disk error, so its flag alone has to be enough.
  const struct {
    std::string name;
    std::optional<Error> refusal;
    Code code;
  } cases[] = {
      {"lack of rights", Error{.io = IoKind::PermissionDenied, .text = "denied"}, Code::kNoRights},
      {"read-only", Error{.io = IoKind::ReadOnlyFilesystem, .text = "read-only"}, Code::kNoRights},
      {"elevation refused",
       Error{.authentication = true, .text = "Authentication failed or was cancelled"},
       Code::kNoRights},
      {"a full disk", Error{.io = IoKind::StorageFull, .text = "full"}, Code::kFailed},
      {"another error", Error{.text = "the installer would not start"}, Code::kFailed},
      {"started", std::nullopt, Code::kStarted},
  };
  const json answer = answer_of("0.3.3", sign("0.3.3"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook and the installer are shared by all the cases, so everything the installer recorded
    // and the counter are set back before each one.
    installer_.refusal = c.refusal;
    installer_.started.clear();
    installer_.folders.clear();
    left_ = 0;
    const auto outcome = hook_->install(release_of(answer), kPackage);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.text, c.refusal ? c.refusal->text : "");
    // Exactly one start with the whole package is expected in every case, the refused ones
    // included, since the fake records the call first.
    EXPECT_EQ(installer_.started, std::vector<std::string>{kPackage});
    // The installer replaces the program that runs, in its folder as setup found it.
    EXPECT_EQ(installer_.folders, std::vector{kProgram.parent_path()});
    EXPECT_EQ(left_, c.code == Code::kStarted ? 1 : 0) << "the program ends only once started";
  }
}

#ifndef _WIN32
// Windows has one: desktop's installer tests and the self-update under it start it.
TEST_F(UpdateHookTest, ThisSystemHasNoInstaller) {
  // No installer, target or functions are given, so the defaults are used: the system's installer
  // and this platform's name. That name has to be the target in the answer, or the lookup would
  // fail before the installer is asked.
  auto hook = AppUpdateHook::make(
      {.settings = {signer_.update_key(), true, "passive"}, .current = kCurrent});
  ASSERT_TRUE(hook);
  // The package verifies, so the text comes from the installer itself, and as it does not concern
  // rights the code is kFailed.
  EXPECT_EQ(
      (*hook)->install(release_of(answer_of("0.3.3", sign("0.3.3"))), kPackage),
      (front::InstallOutcome{Code::kFailed, "this system has no installer for the launcher"}));
}
#endif

TEST_F(UpdateHookTest, RestartAsksTheShell) {
  hook_->restart();
  EXPECT_EQ(restarted_, 1);
}

TEST_F(UpdateHookTest, RefusesAKeyOfAnotherForm) {
  const std::string pub = signer_.public_key_text();
  // Everything after the first line end: the key line with its own line feed, but without the
  // untrusted comment.
  const auto second = pub.substr(pub.find('\n') + 1);
  // A sound key whose Base64 holds a "/" (from the comment's "???"), and the same with a byte
  // above 0x7F there, which libsodium alone reads as "/".
  const std::string questions = proto::testing::base64("untrusted comment: ?????\n" + second);
  // The text has to decode before it is changed, or the refusal below would not show that the
  // changed byte is the reason.
  ASSERT_TRUE(UpdateKey::decode(questions));
  std::string high_byte = questions;
  ASSERT_NE(high_byte.find('/'), std::string::npos);
  high_byte[high_byte.find('/')] = '\x80';
  // An empty key and a lone key line are both valid Base64, so they are refused for their shape:
  // they have no lines and one line where two are needed. A signature has four.
  const struct {
    std::string name;
    std::string key;
    std::string text;
  } cases[] = {
      {"not Base64", "not a key", "the update key is not Base64 text"},
      {"a byte above 0x7F for \"/\"", high_byte, "the update key is not Base64 text"},
      {"empty", "", "the update key is not a public key of the minisign format"},
      {"only the key line", proto::testing::base64(second),
       "the update key is not a public key of the minisign format"},
      {"a signature instead", sign("0.3.3"),
       "the update key is not a public key of the minisign format"},
      {"three lines", proto::testing::base64(pub + "x\n"),
       "the update key is not a public key of the minisign format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = UpdateKey::decode(c.key);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), c.text);
  }
  // White space around the whole text is trimmed before decoding, although the Base64 decoder
  // itself ignores nothing.
  EXPECT_TRUE(UpdateKey::decode("  " + signer_.update_key() + "\n"));
}

// A verified release served by the stand-in update host over real sockets.
#ifndef _WIN32
// The stand-in network runs in this process on Linux only (on Windows the self-update under the
// installer asks it as a program of its own), and minisign is a program of the Linux side.
TEST_F(UpdateHookTest, AReleaseFromTheUpdateHost) {
  auto network = devnet::Network::create();
  ASSERT_TRUE(network) << network.error();
  auto site = (*network)->add(std::string(devnet::kUpdatesRole));
  ASSERT_TRUE(site) << site.error();
  // The host signs with the fixture's signer, whose key hook_ was built with, so what it publishes
  // can be verified without further setup.
  devnet::Updates updates(**site, signer_);
  const devnet::Release release{.version = "0.4.1", .notes = "- Новое", .package = kPackage};
  const std::string served = updates.publish(release);

  const core::Agents agents;
  const auto answer = core::net::get_bytes(agents, (*site)->url("/latest.json"), 65536);
  ASSERT_TRUE(answer) << answer.error().text();
  // The bytes that came over the network have to be exactly the text that publish returned.
  EXPECT_EQ(*answer, served);
  const auto checked = hook_->check(*answer);
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ((*checked)->url, updates.package_url(release));
  // The address is the one that check read from the answer, so this follows the whole way from the
  // answer to a verified package.
  const auto package = core::net::download_to_memory(agents, (*checked)->url, 64 << 20,
                                                     [](std::optional<std::uint64_t>) {}, {});
  ASSERT_TRUE(package) << package.error().text();
  EXPECT_TRUE(hook_->verify(**checked, *package));
  // One more byte at the end changes the digest, so the same release no longer verifies.
  EXPECT_FALSE(hook_->verify(**checked, *package + "x"));
}

// --- Debian's minisign ------------------------------------------------------------------------

bool has_minisign() { return core::testing::run_program({"minisign", "-v"}) == 0; }

TEST_F(UpdateHookTest, AcceptsWhatMinisignSigns) {
  ASSERT_TRUE(has_minisign()) << "minisign is missing: run scripts/install";
  const TempDir temp;
  const auto pub = temp / "key.pub";
  const auto sec = temp / "key.sec";
  const auto file = temp / "package";
  write_file(file, kPackage);
  // Makes a new key pair, with -W so that minisign asks for no password, which would leave the
  // test waiting for input.
  ASSERT_EQ(
      core::testing::run_program({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}),
      0);
  // Each call signs the same file and replaces package.minisig beside it, so the text is read at
  // once, before the next signature is made.
  const auto sign_with = [&](std::string_view comment) {
    EXPECT_EQ(core::testing::run_program({"minisign", "-S", "-s", sec.string(), "-m", file.string(),
                                          "-t", std::string(comment)}),
              0);
    return proto::testing::base64(read_file(temp / "package.minisig"));
  };
  // This hook is built from minisign's key file, not from the fixture's signer: the two lines of
  // the file, encoded once more, are the form that decode expects.
  const auto hook = make_hook(proto::testing::base64(read_file(pub)));
  const std::string signature =
      sign_with("timestamp:1\tfile:package\tversion:0.3.3\ttarget:linux-x86_64");
  EXPECT_TRUE(hook->verify(release_of(answer_of("0.3.3", signature)), kPackage));
  // 0.3.4 is newer than 0.3.2, so the answer is accepted and the refusal comes from the trusted
  // comment, which names 0.3.3.
  EXPECT_EQ(refusal(hook->verify(release_of(answer_of("0.3.4", signature)), kPackage)),
            "the trusted comment does not name the version 0.3.4");
  // Here the answer has an entry for the other target, so the lookup succeeds and it is the
  // comment that refuses.
  EXPECT_EQ(
      refusal(make_hook(proto::testing::base64(read_file(pub)), true, kOtherTarget)
                  ->verify(release_of(answer_of("0.3.3", signature, {std::string(kOtherTarget)})),
                           kPackage)),
      "the trusted comment does not name the target windows-x86_64");

  // Signed with the version alone, as before targets were bound.
  const std::string version_only = sign_with("timestamp:1\tfile:package\tversion:0.3.3");
  EXPECT_EQ(refusal(hook->verify(release_of(answer_of("0.3.3", version_only)), kPackage)),
            "the trusted comment does not name the target linux-x86_64");

  // The legacy form that minisign still makes on request is refused.
  ASSERT_EQ(core::testing::run_program({"minisign", "-S", "-l", "-s", sec.string(), "-m",
                                        file.string(), "-t", "version:0.3.3"}),
            0);
  const std::string legacy = proto::testing::base64(read_file(temp / "package.minisig"));
  // The comment names no target either, but the algorithm is checked long before the comment's
  // items are read.
  EXPECT_FALSE(hook->verify(release_of(answer_of("0.3.3", legacy)), kPackage));
}

// The opposite direction of the test above: the fixture's signer makes the key and the signature,
// and minisign judges them. This shows that the signer used by the other tests writes the real
// format.
TEST_F(UpdateHookTest, MinisignAcceptsWhatTheSignerSigns) {
  ASSERT_TRUE(has_minisign()) << "minisign is missing: run scripts/install";
  const TempDir temp;
  const auto pub = temp / "key.pub";
  const auto file = temp / "package";
  // minisign reads the plain texts, so neither the key nor the signature gets the outer Base64
  // that an answer needs.
  write_file(pub, signer_.public_key_text());
  write_file(file, kPackage);
  write_file(temp / "package.minisig",
             text_of("timestamp:1\tfile:package\tversion:0.3.3\ttarget:linux-x86_64"));
  EXPECT_EQ(
      core::testing::run_program({"minisign", "-V", "-q", "-p", pub.string(), "-m", file.string()}),
      0);

  // The signature file stays as it was while the package grows by one byte. minisign has to refuse
  // it now, which shows that its success above depended on the content.
  write_file(file, kPackage + "x");
  EXPECT_NE(
      core::testing::run_program({"minisign", "-V", "-q", "-p", pub.string(), "-m", file.string()}),
      0);
}
#endif  // _WIN32

}  // namespace
}  // namespace app
