// The credential vault; see vault.h.
//
// The vault lock is the module's only state; the store and the clock are the environment's.
#include "core/account/vault.h"

#include <array>
#include <chrono>
#include <mutex>

#include "platform/text_path.h"

namespace core::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::credentials::ErrorKind;

constexpr std::string_view kEmptyPath = "cannot make an empty path absolute";
constexpr std::string_view kNotKept = "the Credential Manager does not keep the login";
constexpr std::string_view kNotForgotten =
    "the Credential Manager keeps the login it was told to forget";
constexpr std::string_view kTooLong = "the secret is longer than the 2560 bytes a credential holds";
constexpr std::string_view kSessionPart = "/session/";
constexpr std::array<std::chrono::milliseconds, 6> kWaits{15ms, 40ms, 100ms, 250ms, 500ms, 1000ms};

std::mutex g_vault_lock;

IoError store_error(const platform::credentials::Error& error) {
  return IoError::make(error.kind == ErrorKind::NotFound ? IoKind::NotFound : IoKind::Other,
                       error.text);
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<Entry, IoError> entry(const fs::path& data) {
  if (data.empty())
    return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kEmptyPath)));
  std::error_code ec;
  const fs::path absolute = fs::absolute(data, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));

  // Rebuilt from its pieces as the system writes a path: the root's name (a drive "C:" or a share
  // on Windows, none here), the root folder, then the names, joined by the system's own separator.
  // Repeated and trailing separators disappear, and on Windows a "/" becomes the "\" the system
  // writes, so the key of C:/Users/A/AppData/Local/Orteg/ is that of the text
  // "c:\users\a\appdata\local\orteg", which Windows shows for the folder.
  const fs::path normal = absolute.lexically_normal();
  const std::string separator = platform::text_path::to_text(
      fs::path(fs::path::string_type(1, fs::path::preferred_separator)));
  std::string text = platform::text_path::to_text(normal.root_name());
  if (normal.has_root_directory()) text += separator;
  std::string name;
  bool first = true;
  for (const auto& part : normal.relative_path()) {
    const std::string piece = platform::text_path::to_text(part);
    if (piece.empty()) continue;
    if (!first) text += separator;
    text += piece;
    name = piece;
    first = false;
  }
  std::string keyed = files::lossy_text(text);
  if constexpr (platform::files::kNamesIgnoreCase) keyed = platform::credentials::lower_case(keyed);
  const std::string key = proto::hash::to_hex(proto::hash::sha256(keyed)).substr(0, 16);
  name = files::lossy_text(name);
  return Entry{name + std::string(kSessionPart) + key, name};
}

std::optional<platform::Secret> read(const Env& env, const fs::path& data) {
  std::lock_guard lock(g_vault_lock);
  auto made = entry(data);
  if (!made) return std::nullopt;
  auto secret = env.credentials.read(made->target);
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

std::expected<void, IoError> write(const Env& env, const fs::path& data, std::string_view secret) {
  std::lock_guard lock(g_vault_lock);
  auto made = entry(data);
  if (!made) return std::unexpected(made.error());
  if (secret.size() > kMaxSecret) {
    return std::unexpected(IoError::make(IoKind::InvalidInput, std::string(kTooLong)));
  }
  for (const auto wait : kWaits) {
    if (auto written = env.credentials.write(made->target, made->user, as_bytes(secret));
        !written) {
      return std::unexpected(store_error(written.error()));
    }
    env.clock.sleep(wait);
    auto back = env.credentials.read(made->target);
    if (back && back->view() == secret) return {};
  }
  return std::unexpected(IoError::make(IoKind::Other, std::string(kNotKept)));
}

std::expected<void, IoError> forget(const Env& env, const fs::path& data) {
  std::lock_guard lock(g_vault_lock);
  auto made = entry(data);
  if (!made) return std::unexpected(made.error());
  for (const auto wait : kWaits) {
    if (auto removed = env.credentials.remove(made->target);
        !removed && removed.error().kind != ErrorKind::NotFound) {
      return std::unexpected(store_error(removed.error()));
    }
    env.clock.sleep(wait);
    auto still = env.credentials.read(made->target);
    if (!still && still.error().kind == ErrorKind::NotFound) return {};
  }
  return std::unexpected(IoError::make(IoKind::Other, std::string(kNotForgotten)));
}

}  // namespace core::vault
