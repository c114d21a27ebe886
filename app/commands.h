// The page's commands: the 25 names the page may call, each with its arguments read by key into
// one typed call, or refused.
//
// Decoding is pure: it reads the name and the JSON text of the arguments object and touches
// nothing else, so a refused call cannot have reached the launcher. Names match byte for byte.
// Arguments are read in the command's own order and the first one that is missing, of another
// JSON type, out of range or an unknown word ends the reading with one refusal text,
// "invalid args `{key}` for command `{command}`: {reason}" (the same form as front/args.h's words);
// keys a command does not name are ignored, and of two equal keys the last counts. Passwords are
// read straight into wiping buffers; a text already read is released (a password wiped) when a
// later argument refuses.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "front/args.h"
#include "front/view.h"
#include "platform/secret.h"

namespace app::commands {

// One record per command, named after it; fields in the order the command reads them.
namespace call {
struct View {
  friend bool operator==(const View&, const View&) = default;
};
struct Press {
  front::Kind kind{};
  friend bool operator==(const Press&, const Press&) = default;
};
struct Act {
  front::ActId id{};
  friend bool operator==(const Act&, const Act&) = default;
};
struct Login {
  std::string username;
  platform::Secret password;
  friend bool operator==(const Login&, const Login&) = default;
};
struct Register {
  std::string invite;
  std::string username;
  platform::Secret password;
  bool accept_terms = false;
  bool accept_consent = false;
  friend bool operator==(const Register&, const Register&) = default;
};
struct Reset {
  std::string username;
  std::string code;
  platform::Secret password;
  friend bool operator==(const Reset&, const Reset&) = default;
};
struct Logout {
  friend bool operator==(const Logout&, const Logout&) = default;
};
struct AccountAct {
  front::AccountAct act{};
  friend bool operator==(const AccountAct&, const AccountAct&) = default;
};
struct LinkTelegram {
  platform::Secret password;
  friend bool operator==(const LinkTelegram&, const LinkTelegram&) = default;
};
struct Shown {
  friend bool operator==(const Shown&, const Shown&) = default;
};
struct ChangePassword {
  std::string code;
  platform::Secret password;
  friend bool operator==(const ChangePassword&, const ChangePassword&) = default;
};
struct Confirm {
  bool yes = false;
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct Verify {
  friend bool operator==(const Verify&, const Verify&) = default;
};
struct SetMemory {
  std::uint32_t mb = 0;
  friend bool operator==(const SetMemory&, const SetMemory&) = default;
};
struct SetPreset {
  front::PresetId preset{};
  friend bool operator==(const SetPreset&, const SetPreset&) = default;
};
struct Diagnose {
  friend bool operator==(const Diagnose&, const Diagnose&) = default;
};
struct OldRoot {
  bool remove = false;
  friend bool operator==(const OldRoot&, const OldRoot&) = default;
};
struct CrashAct {
  front::CrashAct act{};
  friend bool operator==(const CrashAct&, const CrashAct&) = default;
};
struct ChooseRoot {
  friend bool operator==(const ChooseRoot&, const ChooseRoot&) = default;
};
struct SaveReport {
  friend bool operator==(const SaveReport&, const SaveReport&) = default;
};
struct SaveLog {
  friend bool operator==(const SaveLog&, const SaveLog&) = default;
};
struct UpdateAct {
  front::UpdateAct act{};
  friend bool operator==(const UpdateAct&, const UpdateAct&) = default;
};
struct OpenPlace {
  front::Place place{};
  friend bool operator==(const OpenPlace&, const OpenPlace&) = default;
};
struct Minimize {
  friend bool operator==(const Minimize&, const Minimize&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
}  // namespace call

// In the order of the page protocol.
using Call = std::variant<call::View, call::Press, call::Act, call::Login, call::Register,
                          call::Reset, call::Logout, call::AccountAct, call::LinkTelegram,
                          call::Shown, call::ChangePassword, call::Confirm, call::Verify,
                          call::SetMemory, call::SetPreset, call::Diagnose, call::OldRoot,
                          call::CrashAct, call::ChooseRoot, call::SaveReport, call::SaveLog,
                          call::UpdateAct, call::OpenPlace, call::Minimize, call::Close>;

struct Refusal {
  std::string text;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The command's name as the page calls it.
[[nodiscard]] std::string_view name_of(const Call& call);

// Gives a secret argument by its key when it was taken out of the arguments' text before (the
// window reads passwords out of the page's message itself); none sends the reading to the text.
using SecretSource = std::function<std::optional<platform::Secret>(std::string_view key)>;

// The call named `name` with `args` (the JSON text of an object), or why it is refused; none when
// no command has that name (the call is not handled). A secret argument is asked of `secrets`
// first, in its turn among the arguments, and read from `args` when `secrets` has none.
[[nodiscard]] std::optional<std::expected<Call, Refusal>> decode(std::string_view name,
                                                                 std::string_view args,
                                                                 const SecretSource& secrets = {});

}  // namespace app::commands
