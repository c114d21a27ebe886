// The Credential Manager store: what the vault needs of it, and the size limit that Windows
// documents but some implementations do not enforce (Wine keeps blobs of 100,000 bytes): the
// store refuses more than 2,560 bytes itself, so a secret that passes here passes everywhere.
#include "platform/credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// clang-format off
#include "platform/windows/system.h"  // windows.h, which wincred.h needs first
#include <wincred.h>
// clang-format on

namespace platform::credentials {
namespace {

using namespace std::chrono_literals;

// A target of this test run alone; removed again whatever the test did.
class Target {
 public:
  explicit Target(std::string_view suffix)
      : name_("Ортег-тест/" + std::to_string(::GetCurrentProcessId()) + "/" + std::string(suffix)) {
  }
  ~Target() { (void)store_->remove(name_); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] Store& store() { return *store_; }

 private:
  std::string name_;
  std::unique_ptr<Store> store_ = secret_service(1000ms);
};

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(WindowsCredentials, BinarySecretsRoundTripAndReplaceKeepsTheUser) {
  Target target("session");
  const std::string secret("a\0b\xFF токен", 12);
  ASSERT_TRUE(target.store().write(target.name(), "session", bytes_of(secret)));
  auto read = target.store().read(target.name());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->view(), secret);

  ASSERT_TRUE(target.store().write(target.name(), "someone else", bytes_of("second")));
  read = target.store().read(target.name());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->view(), "second");
  CREDENTIALW* found = nullptr;
  ASSERT_TRUE(::CredReadW(windows::wide(target.name()).c_str(), CRED_TYPE_GENERIC, 0, &found));
  EXPECT_EQ(std::wstring_view(found->UserName), L"session");
  EXPECT_EQ(found->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  ::CredFree(found);

  ASSERT_TRUE(target.store().remove(target.name()));
  auto gone = target.store().read(target.name());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
  auto again = target.store().remove(target.name());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
}

TEST(WindowsCredentials, SecretsAboveWindowsLimitAreRefusedHere) {
  Target target("limit");
  const std::string at_limit(2560, 'x');
  ASSERT_TRUE(target.store().write(target.name(), "session", bytes_of(at_limit)));
  auto read = target.store().read(target.name());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2560U);
  // Wine would keep it; Windows would not, so neither does the store.
  const std::string above(2561, 'y');
  auto refused = target.store().write(target.name(), "session", bytes_of(above));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
  read = target.store().read(target.name());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->view(), at_limit);
}

TEST(WindowsCredentials, LowerCaseFollowsUnicode) {
  EXPECT_EQ(lower_case("ДАННЫЕ/Ortega/ЁЖ"), "данные/ortega/ёж");
  EXPECT_EQ(lower_case(""), "");
}

}  // namespace
}  // namespace platform::credentials
