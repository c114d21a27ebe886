// Decoding of the page's commands; see commands.h.
#include "app/commands.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "core/files/records.h"
#include "proto/json.h"

namespace app::commands {
namespace {

namespace text {
constexpr std::string_view kRefusal = "invalid args `{}` for command `{}`: {}";
constexpr std::string_view kMissingKey = "command {} missing required key {}";
// The reader ends each message with where it stopped; an argument's place says nothing to the
// page, which sent one small object.
constexpr std::string_view kReaderPlace = " at line ";
}  // namespace text

using proto::json::HeldMember;
using proto::json::Reader;

std::string without_place(std::string message) {
  const std::size_t at = message.rfind(text::kReaderPlace);
  if (at != std::string::npos) message.erase(at);
  return message;
}

// The arguments of one call, read key by key. The first refusal sticks: later reads do nothing,
// so a command's reader lists its keys in order and asks once at the end.
class Args {
 public:
  Args(std::string_view command, std::string_view args, const SecretSource& secrets)
      : command_(command), args_(args), secrets_(secrets) {}

  void text(std::string_view key, std::string& out) {
    if (auto reader = value(key)) {
      reader->read(out);
      check(key, *reader);
    }
  }

  void secret(std::string_view key, platform::Secret& out) {
    if (refusal_) return;
    if (secrets_) {
      if (auto taken = secrets_(key)) {
        out = std::move(*taken);
        return;
      }
    }
    if (auto reader = value(key)) {
      // A buffer as long as the whole arguments never moves while the password is read into it.
      core::records::read_secret(*reader, out, args_.size());
      check(key, *reader);
    }
  }

  void flag(std::string_view key, bool& out) {
    if (auto reader = value(key)) {
      reader->read(out);
      check(key, *reader);
    }
  }

  void number(std::string_view key, std::uint32_t& out) {
    if (auto reader = value(key)) {
      reader->read(out);
      check(key, *reader);
    }
  }

  template <class E>
  void word(std::string_view key, E& out) {
    if (refusal_) return;
    auto read = front::from_arg<E>(command_, key, args_);
    if (read) {
      out = *read;
    } else {
      refusal_ = Refusal{std::move(read.error())};
    }
  }

  // The call, or the first refusal (the call's texts are then released with it).
  template <class C>
  std::expected<Call, Refusal> done(C&& call) {
    if (refusal_) return std::unexpected(std::move(*refusal_));
    return Call(std::forward<C>(call));
  }

 private:
  // A reader at the value of `key`, or none after a refusal (made here when the key is missing or
  // the arguments are no object).
  std::optional<Reader> value(std::string_view key) {
    if (refusal_) return std::nullopt;
    if (!members_) {
      Reader reader(args_);
      members_.emplace();
      reader.read_held_object("a map", *members_);
      reader.finish();
      if (!reader.ok()) {
        refuse(key, without_place(reader.error().message));
        return std::nullopt;
      }
    }
    const HeldMember* found = nullptr;
    for (const HeldMember& member : *members_)
      if (member.key == key) found = &member;  // the last of two equal keys counts
    if (found == nullptr) {
      refuse(key, fmt::format(text::kMissingKey, command_, key));
      return std::nullopt;
    }
    return Reader(args_).at(found->value_offset);
  }

  void check(std::string_view key, const Reader& reader) {
    if (!reader.ok()) refuse(key, without_place(reader.error().message));
  }

  void refuse(std::string_view key, std::string_view reason) {
    refusal_ = Refusal{fmt::format(text::kRefusal, key, command_, reason)};
  }

  std::string_view command_;
  std::string_view args_;
  const SecretSource& secrets_;
  std::optional<std::vector<HeldMember>> members_;
  std::optional<Refusal> refusal_;
};

using Decoder = std::expected<Call, Refusal> (*)(Args&);

template <class C>
std::expected<Call, Refusal> plain(Args& args) {
  return args.done(C{});
}

struct Command {
  std::string_view name;
  Decoder decode;
};

// Indexed like `Call`'s alternatives.
constexpr std::array<Command, std::variant_size_v<Call>> kCommands = {{
    {"view", plain<call::View>},
    {"press",
     [](Args& args) {
       call::Press call;
       args.word("kind", call.kind);
       return args.done(call);
     }},
    {"act",
     [](Args& args) {
       call::Act call;
       args.word("id", call.id);
       return args.done(call);
     }},
    {"login",
     [](Args& args) {
       call::Login call;
       args.text("username", call.username);
       args.secret("password", call.password);
       return args.done(std::move(call));
     }},
    {"register",
     [](Args& args) {
       call::Register call;
       args.text("invite", call.invite);
       args.text("username", call.username);
       args.secret("password", call.password);
       args.flag("acceptTerms", call.accept_terms);
       args.flag("acceptConsent", call.accept_consent);
       return args.done(std::move(call));
     }},
    {"reset",
     [](Args& args) {
       call::Reset call;
       args.text("username", call.username);
       args.text("code", call.code);
       args.secret("password", call.password);
       return args.done(std::move(call));
     }},
    {"logout", plain<call::Logout>},
    {"account_act",
     [](Args& args) {
       call::AccountAct call;
       args.word("act", call.act);
       return args.done(call);
     }},
    {"link_telegram",
     [](Args& args) {
       call::LinkTelegram call;
       args.secret("password", call.password);
       return args.done(std::move(call));
     }},
    {"shown", plain<call::Shown>},
    {"change_password",
     [](Args& args) {
       call::ChangePassword call;
       args.text("code", call.code);
       args.secret("password", call.password);
       return args.done(std::move(call));
     }},
    {"confirm",
     [](Args& args) {
       call::Confirm call;
       args.flag("yes", call.yes);
       return args.done(call);
     }},
    {"verify", plain<call::Verify>},
    {"set_memory",
     [](Args& args) {
       call::SetMemory call;
       args.number("mb", call.mb);
       return args.done(call);
     }},
    {"set_preset",
     [](Args& args) {
       call::SetPreset call;
       args.word("preset", call.preset);
       return args.done(call);
     }},
    {"diagnose", plain<call::Diagnose>},
    {"old_root",
     [](Args& args) {
       call::OldRoot call;
       args.flag("remove", call.remove);
       return args.done(call);
     }},
    {"crash_act",
     [](Args& args) {
       call::CrashAct call;
       args.word("act", call.act);
       return args.done(call);
     }},
    {"choose_root", plain<call::ChooseRoot>},
    {"save_report", plain<call::SaveReport>},
    {"save_log", plain<call::SaveLog>},
    {"update_act",
     [](Args& args) {
       call::UpdateAct call;
       args.word("act", call.act);
       return args.done(call);
     }},
    {"open_place",
     [](Args& args) {
       call::OpenPlace call;
       args.word("place", call.place);
       return args.done(call);
     }},
    {"minimize", plain<call::Minimize>},
    {"close", plain<call::Close>},
}};

}  // namespace

std::string_view name_of(const Call& call) { return kCommands[call.index()].name; }

std::optional<std::expected<Call, Refusal>> decode(std::string_view name, std::string_view args,
                                                   const SecretSource& secrets) {
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    Args reader(command.name, args, secrets);
    return command.decode(reader);
  }
  return std::nullopt;
}

}  // namespace app::commands
