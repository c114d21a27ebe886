// The credential store on Windows: the Credential Manager's generic credentials of this user,
// kept on this computer only (CRED_PERSIST_LOCAL_MACHINE: never roamed to other computers of a
// domain account). A credential's target name identifies it (the system matches it without
// regard to case); its user name is kept as given.
//
// The Credential Manager answers at once from the user's own store, so the time limit the
// header describes is not needed here: no call can wait on another process.
//
// Windows holds at most 2,560 bytes in one credential (five times 512; the toolchain's header
// still says 512). Some implementations of the interface accept more, so the limit is enforced
// here, so that what works in a test works on every Windows. Secrets read back are copied once,
// into a `Secret`, and the system's copy is wiped before it is freed.
// clang-format off
#include "platform/windows/system.h"  // windows.h, which wincred.h needs first
#include <wincred.h>
// clang-format on

#include <memory>

#include "platform/credentials.h"

namespace platform::credentials {
namespace {

constexpr std::size_t kMaxBlob = 5 * 512;
constexpr std::string_view kTooLarge =
    "the secret is larger than the 2560 bytes a credential holds";
constexpr std::string_view kNotFound = "no such credential";

struct CredFreer {
  void operator()(CREDENTIALW* credential) const {
    if (credential->CredentialBlob != nullptr) {
      ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    ::CredFree(credential);
  }
};

Error failure(DWORD code) {
  if (code == ERROR_NOT_FOUND) return Error{ErrorKind::NotFound, std::string(kNotFound)};
  return Error{ErrorKind::Other, "the Credential Manager refused: " + windows::message(code)};
}

class CredentialManager final : public Store {
 public:
  std::expected<Secret, Error> read(std::string_view target) override {
    CREDENTIALW* found = nullptr;
    if (!::CredReadW(windows::wide(target).c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      return std::unexpected(failure(::GetLastError()));
    }
    const std::unique_ptr<CREDENTIALW, CredFreer> credential(found);
    return Secret(
        std::span<const std::uint8_t>(credential->CredentialBlob, credential->CredentialBlobSize));
  }

  std::expected<void, Error> write(std::string_view target, std::string_view user,
                                   std::span<const std::uint8_t> secret) override {
    if (secret.size() > kMaxBlob) {
      return std::unexpected(Error{ErrorKind::Other, std::string(kTooLarge)});
    }
    std::wstring target_name = windows::wide(target);
    std::wstring user_name = windows::wide(user);
    // One that exists keeps its user name, as on every system.
    CREDENTIALW* existing = nullptr;
    if (::CredReadW(target_name.c_str(), CRED_TYPE_GENERIC, 0, &existing)) {
      const std::unique_ptr<CREDENTIALW, CredFreer> kept(existing);
      if (kept->UserName != nullptr) user_name = kept->UserName;
    }
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target_name.data();
    credential.UserName = user_name.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    // The system copies the blob; it never writes through this pointer.
    credential.CredentialBlob = const_cast<LPBYTE>(secret.data());
    if (!::CredWriteW(&credential, 0)) return std::unexpected(failure(::GetLastError()));
    return {};
  }

  std::expected<void, Error> remove(std::string_view target) override {
    if (!::CredDeleteW(windows::wide(target).c_str(), CRED_TYPE_GENERIC, 0)) {
      return std::unexpected(failure(::GetLastError()));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Store> secret_service(std::chrono::milliseconds /*time_limit*/) {
  return std::make_unique<CredentialManager>();
}

std::string lower_case(std::string_view utf8) {
  const std::wstring text = windows::wide(utf8);
  if (text.empty()) return {};
  const int length =
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(),
                      static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr, 0);
  if (length <= 0) return std::string(utf8);
  std::wstring lower(static_cast<std::size_t>(length), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(),
                  static_cast<int>(text.size()), lower.data(), length, nullptr, nullptr, 0);
  return windows::narrow(lower);
}

}  // namespace platform::credentials
