// Verifying manifest bytes against the catalog's reference and build.
#include "proto/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/testing/manifest_sample.h"

namespace proto {

// GoogleTest finds this overload by argument-dependent lookup, so it sits in proto beside the
// error type and not in the unnamed namespace below. Failed comparisons of errors then print their
// text.
void PrintTo(const ManifestError& error, std::ostream* out) { *out << error.text(); }

namespace manifest {
namespace {

using nlohmann::ordered_json;
using Kind = ManifestError::Kind;

// The reference is derived from the very bytes under test, so an edited document gets past the
// catalog comparison and reaches the parsing, format and rule checks.
std::expected<Manifest, ManifestError> verify(std::string_view bytes) {
  return verify_manifest(bytes, testing::reference_of(bytes), testing::kSampleBuildId,
                         testing::kSampleBuildVersion);
}

ManifestError error_of(std::string_view bytes) {
  auto verified = verify(bytes);
  return verified ? ManifestError{Kind::kBreaksRules, "verified", 0} : verified.error();
}

// The sample manifest padded with white space to exactly `size` bytes.
std::string padded_sample(std::size_t size) {
  std::string bytes = testing::sample_manifest().dump();
  // White space after the closing brace is legal JSON, so padding changes the size but not the
  // content. A size below the dump's length would cut the document instead.
  bytes.resize(size, ' ');
  return bytes;
}

TEST(VerifyManifest, AcceptsTheSampleAndFindsItsPlatforms) {
  const std::string bytes = testing::sample_manifest().dump(2);
  auto verified = verify(bytes);
  // This must be an ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->build.id, testing::kSampleBuildId);
  const Platform* linux_platform = verified->platform(testing::kLinuxPlatform);
  ASSERT_NE(linux_platform, nullptr);
  EXPECT_EQ(linux_platform->files.size(), testing::kSamplePlatformFiles);
  EXPECT_NE(verified->platform(testing::kWindowsPlatform), nullptr);
  // Platform names match whole and case-sensitively, and a name that is not found gives a null
  // pointer.
  EXPECT_EQ(verified->platform("Linux-x86_64"), nullptr);
  EXPECT_EQ(verified->platform("linux"), nullptr);
  EXPECT_EQ(verified->platform("macos-aarch64"), nullptr);
}

TEST(VerifyManifest, SizeLimitComesFirstAndIsInclusive) {
  const std::string largest = padded_sample(kMaxSize);
  EXPECT_TRUE(verify(largest));
  const std::string over = padded_sample(kMaxSize + 1);
  EXPECT_EQ(error_of(over), (ManifestError{Kind::kTooLarge, {}, 0}));
  // Whatever else is wrong with it, and whatever the reference says.
  std::string foreign = R"({"format":2})";
  // Below the limit this document would be reported as an unknown format. Getting kTooLarge shows
  // that the size is checked before anything is parsed.
  foreign.resize(kMaxSize + 1, ' ');
  EXPECT_EQ(error_of(foreign).kind, Kind::kTooLarge);
  EXPECT_EQ(verify_manifest(over, FileRef{}, "x", 0).error().kind, Kind::kTooLarge);
}

TEST(VerifyManifest, BytesMustMatchTheReference) {
  const std::string bytes = testing::sample_manifest().dump();
  const FileRef ref = testing::reference_of(bytes);
  // Takes the reference separately from the bytes, which verify() cannot do, and turns success
  // into a string so that both outcomes compare the same way.
  const auto verdict = [&](std::string_view candidate, const FileRef& reference) {
    auto verified = verify_manifest(candidate, reference, testing::kSampleBuildId,
                                    testing::kSampleBuildVersion);
    return verified ? std::string("verified") : verified.error().text();
  };
  EXPECT_EQ(verdict(bytes, ref), "verified");
  std::string changed = bytes;
  // Turns 1024 into 2024: the length stays the same and the JSON stays valid, so only the hash
  // differs. The sample must contain "1024", since find() would otherwise give an index out of
  // range.
  changed[changed.find("1024")] = '2';
  EXPECT_EQ(verdict(changed, ref), "manifest does not match the catalog");
  EXPECT_EQ(verdict(bytes + " ", ref), "manifest does not match the catalog");
  // The hash is right and the size is one too large; the next check has the right size and another
  // text's hash. Each must match on its own.
  EXPECT_EQ(verdict(bytes, FileRef{ref.sha256, ref.size + 1}),
            "manifest does not match the catalog");
  EXPECT_EQ(verdict(bytes, FileRef{hash::sha256_hex(changed).value(), ref.size}),
            "manifest does not match the catalog");
}

TEST(VerifyManifest, FormatIsProbedBeforeTheWholeManifest) {
  // The build and platforms here have the wrong shapes for a full read, yet the error is about the
  // format and carries its number, 2.
  EXPECT_EQ(error_of(R"({"format":2,"build":"anything","platforms":[1,2]})"),
            (ManifestError{Kind::kUnknownFormat, {}, 2}));
  // 4294967295 is the largest u32, so it still parses and is merely unknown. One more, further
  // down, no longer fits and becomes a parse error.
  EXPECT_EQ(error_of(R"({"format":4294967295})").text(), "unknown manifest format 4294967295");
  EXPECT_EQ(error_of(R"({"format":0})").text(), "unknown manifest format 0");
  // The probe still needs well-formed JSON and a u32 format.
  EXPECT_EQ(error_of(R"({"format":2,"x":[}})").text(),
            "manifest does not parse: expected value at line 1 column 18");
  EXPECT_EQ(
      error_of(R"({"format":"1"})").text(),
      "manifest does not parse: invalid type: string \"1\", expected u32 at line 1 column 13");
  EXPECT_EQ(error_of(R"({"version":1})").text(),
            "manifest does not parse: missing field `format` at line 1 column 13");
  EXPECT_EQ(error_of(R"({"format":4294967296})").text(),
            "manifest does not parse: invalid value: integer `4294967296`, expected u32 at line 1 "
            "column 20");
  // With no character read, the reported column is 0.
  EXPECT_EQ(error_of("").text(),
            "manifest does not parse: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_of("\xef\xbb\xbf{\"format\":1}").kind, Kind::kDoesNotParse);
  // Format 1 is then read whole.
  EXPECT_EQ(error_of(R"({"format":1})").text(),
            "manifest does not parse: missing field `build` at line 1 column 12");
  ordered_json doc = testing::sample_manifest();
  doc["platforms"]["linux-x86_64"]["files"][0]["policy"] = "Strict";
  EXPECT_EQ(error_of(doc.dump()).kind, Kind::kDoesNotParse);
  // Only the start is compared, because the column depends on where the policy lands in the dumped
  // text.
  EXPECT_TRUE(error_of(doc.dump())
                  .message.starts_with("unknown variant `Strict`, expected one of `strict`, "
                                       "`managed`, `seed` at line 1 column "));
}

TEST(VerifyManifest, RulesComeBeforeTheBuildIdentity) {
  const std::string bytes = testing::sample_manifest().dump();
  const FileRef ref = testing::reference_of(bytes);
  const std::string other_build =
      verify_manifest(bytes, ref, "s1-build", testing::kSampleBuildVersion).error().text();
  EXPECT_EQ(other_build, "manifest breaks the rules: build: not the one the catalog names");
  // A wrong version with the right id gives the same text as a wrong id, so the message does not
  // tell which of the two differed.
  EXPECT_EQ(verify_manifest(bytes, ref, testing::kSampleBuildId, 4).error().text(), other_build);
  EXPECT_EQ(verify_manifest(bytes, ref, "s0-build ", 3).error().text(), other_build);

  ordered_json doc = testing::sample_manifest();
  doc["memory"]["min_mb"] = 0;
  const std::string broken = doc.dump();
  // The id and version passed here are wrong as well, but the broken memory rule is what gets
  // reported, so the rules run first.
  EXPECT_EQ(verify_manifest(broken, testing::reference_of(broken), "s1-build", 9).error(),
            (ManifestError{Kind::kBreaksRules, "memory", 0}));
  EXPECT_EQ(error_of(broken).text(), "manifest breaks the rules: memory");
}

TEST(VerifyManifest, ErrorsHaveTheirTexts) {
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ((ManifestError{Kind::kTooLarge, {}, 0}.text()), "manifest is larger than the limit");
  EXPECT_EQ((ManifestError{Kind::kMismatch, {}, 0}.text()), "manifest does not match the catalog");
  EXPECT_EQ((ManifestError{Kind::kDoesNotParse, "x at line 1 column 1", 0}.text()),
            "manifest does not parse: x at line 1 column 1");
  EXPECT_EQ((ManifestError{Kind::kUnknownFormat, {}, 7}.text()), "unknown manifest format 7");
  EXPECT_EQ((ManifestError{Kind::kBreaksRules, "packs", 0}.text()),
            "manifest breaks the rules: packs");
}

TEST(VerifyManifest, AcceptsTheLargestPlatform) {
  ordered_json doc = testing::sample_manifest();
  // Exactly kMaxFiles files must be accepted, and the dumped document must also stay within
  // kMaxSize, or verification would stop at the size check.
  doc["platforms"][std::string(testing::kLinuxPlatform)] = testing::sample_platform(kMaxFiles);
  const std::string bytes = doc.dump();
  auto verified = verify(bytes);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->platform(testing::kLinuxPlatform)->files.size(), kMaxFiles);
}

}  // namespace
}  // namespace manifest
}  // namespace proto
