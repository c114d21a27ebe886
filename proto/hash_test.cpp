#include "proto/hash.h"

#include <gtest/gtest.h>
#if ORTEG_DIGEST_OPENSSL
#include <openssl/crypto.h>
#include <openssl/evp.h>
#endif
#include <stdlib.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#if ORTEG_DIGEST_OPENSSL
#include "platform/testing/self_process.h"
#endif

namespace proto {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, ParseAcceptsOnlyLowerHexOfExactLength) {
  EXPECT_TRUE(Sha256::parse(kEmpty));
  std::string upper(kEmpty);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string refused[] = {upper,
                                 std::string(kEmpty.substr(1)),
                                 std::string(kEmpty) + "0",
                                 " " + std::string(kEmpty.substr(1)),
                                 "",
                                 std::string(64, 'g')};
  for (const auto& text : refused) EXPECT_FALSE(Sha256::parse(text)) << text;
  // One character just outside the digits or the letters, anywhere, refuses the text.
  for (const char bad : {'/', ':', '`', 'g', 'A', 'F', '\0', '\x80', '\xb0', '\xff'}) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
      std::string text(kAbc);
      text[at] = bad;
      EXPECT_FALSE(Sha256::parse(text)) << static_cast<int>(bad) << " at " << at;
    }
  }
  EXPECT_FALSE(Sha256::from_string(std::string(upper)));
  EXPECT_EQ(Sha256::from_string(std::string(kEmpty))->str(), kEmpty);
}

TEST(Hash, HexAndDigests) {
  const std::uint8_t bytes[] = {0x00, 0xff, 0x10};
  EXPECT_EQ(hash::to_hex(bytes), "00ff10");
  EXPECT_EQ(hash::to_hex(std::span<const std::uint8_t>{}), "");
  EXPECT_EQ(hash::sha256_hex(std::string_view{}).value().str(), kEmpty);
  EXPECT_EQ(hash::sha256_hex("abc").value().str(), kAbc);
  EXPECT_EQ(hash::to_hex(hash::sha256("abc")), kAbc);
  EXPECT_EQ(hash::to_hex(hash::sha256(std::string_view{})), kEmpty);
}

TEST(Hash, StreamMatchesOneShot) {
  hash::Sha256Stream stream;
  stream.update("a");
  stream.update("bc");
  EXPECT_EQ(stream.finish(), hash::sha256_hex("abc"));
  EXPECT_EQ(stream.finish().value().str(), kEmpty);  // starts over
}

TEST(Hash, CheckFileComparesSizeThenDigest) {
  const FileRef abc{hash::sha256_hex("abc").value(), 3};
  EXPECT_TRUE(hash::check_file(abc, "abc"));
  EXPECT_FALSE(hash::check_file(abc, "ab"));
  EXPECT_FALSE(hash::check_file(abc, "abd"));
  EXPECT_FALSE(hash::check_file(FileRef{abc.sha256, 2}, "ab"));
  EXPECT_TRUE(hash::check_file(FileRef{*Sha256::parse(kEmpty), 0}, ""));
}

TEST(Hash, ContentPaths) {
  const auto digest =
      *Sha256::parse("ab00000000000000000000000000000000000000000000000000000000000001");
  EXPECT_EQ(hash::object_path(digest), "objects/ab/" + digest.string());
  EXPECT_EQ(hash::manifest_path(digest), "manifests/" + digest.string() + ".json");
}

// --- a hostile OpenSSL configuration ---------------------------------------------------------
#if ORTEG_DIGEST_OPENSSL

// Loads only OpenSSL's null provider: a process that reads it has no SHA-256 at all.
constexpr std::string_view kNoProvider =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\n"
    "providers = provider_sect\n"
    "[provider_sect]\n"
    "null = null_sect\n"
    "[null_sect]\n"
    "activate = 1\n";

constexpr const char* kChildOut = "ORTEG_HASH_CHILD_OUT";
constexpr const char* kChildLoadsConfig = "ORTEG_HASH_CHILD_LOADS_CONFIG";

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orteg-hash-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `HashChild.*` in a child process whose OPENSSL_CONF names the hostile file, and gives
// what the child wrote: one word per digest it was asked for.
std::string run_child(bool loads_config) {
  TempDir temp;
  EXPECT_FALSE(temp.path().empty());
  const fs::path config = temp.path() / "openssl.cnf";
  std::ofstream(config) << kNoProvider;
  const fs::path out = temp.path() / "out";
  std::vector<std::string> env = {"OPENSSL_CONF=" + config.string(),
                                  std::string(kChildOut) + "=" + out.string()};
  if (loads_config) env.push_back(std::string(kChildLoadsConfig) + "=1");
  EXPECT_EQ(platform::testing::run_self("HashChild.*", env), 0);
  return read_file(out);
}

TEST(Hash, IgnoresTheConfigurationOpensslConfNames) {
  // Nothing else in the child touches OpenSSL first, so the configuration is never read and
  // every digest is made.
  EXPECT_EQ(run_child(false), "right right right false");
}

TEST(Hash, FailsRatherThanGiveADigestWhenOpensslHasNoSha256) {
  // As when another library initialised OpenSSL first with the configuration: no digest can
  // be made, and each call says so instead of giving one.
  EXPECT_EQ(run_child(true), "error error error false");
}

// Each digest call in the child writes "right", "error" or "wrong" (a digest that is not the
// one of the bytes, such as 64 zeros); check_file writes whether it accepted the bytes.
TEST(HashChild, DigestsUnderTheConfiguration) {
  const char* out = std::getenv(kChildOut);
  if (out == nullptr) GTEST_SKIP() << "runs only as a child of the configuration tests";
  if (std::getenv(kChildLoadsConfig) != nullptr) {
    ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
    // The configuration really leaves OpenSSL without SHA-256.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EXPECT_EQ(md, nullptr);
    EVP_MD_free(md);
  }
  const auto word = [](const std::expected<Sha256, HashError>& digest) {
    if (!digest) return "error";
    return digest->str() == kAbc ? "right" : "wrong";
  };
  hash::Sha256Stream stream;
  stream.update("abc");
  const auto streamed = stream.finish();
  hash::Sha256Stream restarted;
  (void)restarted.finish();
  restarted.update("abc");
  const bool accepted = hash::check_file(FileRef{*Sha256::parse(std::string(64, '0')), 3}, "abc");
  std::ofstream(out) << word(hash::sha256_hex("abc")) << ' ' << word(streamed) << ' '
                     << word(restarted.finish()) << ' ' << (accepted ? "true" : "false");
}
#else
constexpr const char* kNoOpenssl =
    "this build hashes content with libsodium: it has no OpenSSL configuration to ignore";
TEST(Hash, IgnoresTheConfigurationOpensslConfNames) { GTEST_SKIP() << kNoOpenssl; }
TEST(Hash, FailsRatherThanGiveADigestWhenOpensslHasNoSha256) { GTEST_SKIP() << kNoOpenssl; }
#endif

}  // namespace
}  // namespace proto
