// The page's commands; see commands.h.
#include "app/commands.h"

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/files/records.h"
#include "front/view/view_json.h"
#include "platform/text_path.h"
#include "proto/json.h"
#include "proto/json_writer.h"

namespace app::commands {
namespace {

namespace text {
constexpr std::string_view kRefusal = "invalid args `{}` for command `{}`: {}";
constexpr std::string_view kMissingKey = "command {} missing required key {}";
// The reader ends each message with where it stopped; an argument's place says nothing to the
// page, which sent one small object.
constexpr std::string_view kReaderPlace = " at line ";
constexpr std::string_view kNull = "null";
constexpr std::string_view kPageShown = "the page is shown";
}  // namespace text

// The kinds of argument as the protocol's listing names them.
namespace kind {
constexpr std::string_view kText = "text";
constexpr std::string_view kFlag = "flag";
constexpr std::string_view kNumber = "u32";
constexpr std::string_view kWord = "word";
}  // namespace kind

using proto::json::HeldMember;
using proto::json::Reader;

std::string without_place(std::string message) {
  const std::size_t at = message.rfind(text::kReaderPlace);
  if (at != std::string::npos) message.erase(at);
  return message;
}

// The arguments of one call, read key by key. The first refusal sticks: later reads do nothing,
// so a command's reader reads its keys in order and asks once at the end.
class Args {
 public:
  Args(std::string_view command, std::string_view args, const SecretSource& secrets)
      : command_(command), args_(args), secrets_(secrets) {}

  void read(std::string_view key, std::string& out) { scalar(key, out); }
  void read(std::string_view key, bool& out) { scalar(key, out); }
  void read(std::string_view key, std::uint32_t& out) { scalar(key, out); }

  void read(std::string_view key, platform::Secret& out) {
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

  template <class E>
  requires std::is_enum_v<E>
  void read(std::string_view key, E& out) {
    if (refusal_) return;
    auto got = front::from_arg<E>(command_, key, args_);
    if (got) {
      out = *got;
    } else {
      refusal_ = Refusal{std::move(got.error())};
    }
  }

  // The first refusal, taken; none when every argument was read.
  [[nodiscard]] std::optional<Refusal> refusal() { return std::move(refusal_); }

 private:
  template <class T>
  void scalar(std::string_view key, T& out) {
    if (auto reader = value(key)) {
      reader->read(out);
      check(key, *reader);
    }
  }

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

// An argument as the listing shows it, by the type of the operation's parameter it fills.
struct KeyEntry {
  std::string_view key;
  std::string_view kind;
  bool secret = false;
  std::span<const std::string_view> words = {};
};

template <class T>
KeyEntry entry_of(std::string_view key) {
  if constexpr (std::same_as<T, std::string>) {
    return {key, kind::kText};
  } else if constexpr (std::same_as<T, platform::Secret>) {
    return {key, kind::kText, true};
  } else if constexpr (std::same_as<T, bool>) {
    return {key, kind::kFlag};
  } else if constexpr (std::same_as<T, std::uint32_t>) {
    return {key, kind::kNumber};
  } else {
    static_assert(std::is_enum_v<T>, "an argument is a text, a flag, a number or a word");
    return {key, kind::kWord, false, front::words(T{})};
  }
}

// One command: its name, its keys, and the reading of its record into a call.
struct Command {
  std::string_view name;
  std::vector<KeyEntry> keys;
  std::function<std::expected<Call, Refusal>(Args&)> decode;
};

template <class... Ts>
using Keys = std::array<std::string_view, sizeof...(Ts)>;

// A command whose record, read from the keys in order as the parameters `Ts`, is carried out by
// `run(targets, parameters...)`, which gives the reply.
template <class... Ts, class Run>
Command row(std::string_view name, Keys<Ts...> keys, Run run) {
  std::vector<KeyEntry> entries;
  [[maybe_unused]] std::size_t at = 0;
  (entries.push_back(entry_of<Ts>(keys[at++])), ...);
  return {name, std::move(entries), [name, keys, run](Args& args) -> std::expected<Call, Refusal> {
            std::tuple<Ts...> record{};
            std::apply(
                [&](auto&... field) {
                  [[maybe_unused]] std::size_t i = 0;
                  (args.read(keys[i++], field), ...);
                },
                record);
            // A refused call's record ends here: its texts released, a password wiped.
            if (auto refusal = args.refusal()) return std::unexpected(std::move(*refusal));
            return Call(name,
                        [record = std::move(record),
                         run](const CommandTargets& targets) mutable -> std::string {
                          return std::apply(
                              [&](auto&... field) {
                                return std::string(run(targets, std::move(field)...));
                              },
                              record);
                        });
          }};
}

// A command that is one operation of the front, called with its record, replying null.
template <class... Ts>
Command on_front(std::string_view name, void (front::Commands::*operation)(Ts...),
                 std::type_identity_t<Keys<Ts...>> keys) {
  return row<Ts...>(name, keys, [operation](const CommandTargets& targets, Ts... record) {
    ((*targets.front).*operation)(std::move(record)...);
    return text::kNull;
  });
}

desktop::dialogs::Owner owner_of(const CommandTargets& targets) {
  return targets.window != nullptr ? targets.window->owner() : desktop::dialogs::Owner{};
}

void open(const CommandTargets& targets, std::string_view target, bool select,
          OpenFailed failed = {}) {
  if (targets.open) targets.open(target, select, std::move(failed));
}

// Shows `place` as the front gives it; a place the desktop does not take goes back to the front,
// which says so on the screen the player pressed on. The word may come after the front is gone
// (the file manager is asked on a thread of its own): then nobody is told.
void open_place(const CommandTargets& targets, front::Place place) {
  auto found = targets.front->open_place(place);
  if (!found) return;
  const std::weak_ptr<front::Commands> front = targets.front;
  open(targets, platform::text_path::to_text(found->first), found->second,
       [front, place, path = found->first](std::string_view why) {
         if (const auto alive = front.lock()) alive->open_failed(place, path, std::string(why));
       });
}

// Opens what the update card's `act` gives; a target the desktop does not take goes back to the
// front, which says so on the card, as for a place.
void open_update_target(const CommandTargets& targets, front::UpdateAct act) {
  auto target = targets.front->update_act(act);
  if (!target) return;
  const std::weak_ptr<front::Commands> front = targets.front;
  open(targets, *target, false, [front, target = *target](std::string_view why) {
    if (const auto alive = front.lock()) alive->update_open_failed(target, std::string(why));
  });
}

using front::Commands;

// In the order of the page protocol.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      row<>("view", {},
            [](const CommandTargets& targets) {
              std::string reply;
              front::encode_view(targets.front->view(), reply);
              return reply;
            }),
      on_front("press", &Commands::press, {"kind"}),
      on_front("act", &Commands::act, {"id"}),
      on_front("login", &Commands::login, {"username", "password"}),
      on_front("register", &Commands::register_account,
               {"invite", "username", "password", "acceptTerms", "acceptConsent"}),
      on_front("reset", &Commands::reset, {"username", "code", "password"}),
      on_front("logout", &Commands::logout, {}),
      on_front("account_act", &Commands::account_act, {"act"}),
      on_front("link_telegram", &Commands::link_telegram, {"password"}),
      row<>("shown", {},
            [](const CommandTargets& targets) {
              if (targets.window != nullptr) targets.window->show_and_focus();
              if (targets.log) targets.log(text::kPageShown);
              targets.front->shown(true);
              return text::kNull;
            }),
      on_front("change_password", &Commands::change_password, {"code", "password"}),
      on_front("confirm", &Commands::confirm, {"yes"}),
      on_front("verify", &Commands::verify, {}),
      on_front("set_memory", &Commands::set_memory, {"mb"}),
      on_front("set_preset", &Commands::set_preset, {"preset"}),
      on_front("diagnose", &Commands::diagnose, {}),
      on_front("old_root", &Commands::old_root, {"remove"}),
      on_front("crash_act", &Commands::crash_act, {"act"}),
      row<>("choose_root", {},
            [](const CommandTargets& targets) {
              targets.dialogs->choose_root(owner_of(targets), targets.front);
              return text::kNull;
            }),
      row<>("save_report", {},
            [](const CommandTargets& targets) {
              targets.dialogs->save_report(owner_of(targets), targets.front);
              return text::kNull;
            }),
      row<>("save_log", {},
            [](const CommandTargets& targets) {
              targets.dialogs->save_log(owner_of(targets), targets.front);
              return text::kNull;
            }),
      row<front::UpdateAct>("update_act", {"act"},
                            [](const CommandTargets& targets, front::UpdateAct act) {
                              open_update_target(targets, act);
                              return text::kNull;
                            }),
      row<front::Place>("open_place", {"place"},
                        [](const CommandTargets& targets, front::Place place) {
                          open_place(targets, place);
                          return text::kNull;
                        }),
      row<>("minimize", {},
            [](const CommandTargets& targets) {
              if (targets.window != nullptr) targets.window->minimize();
              return text::kNull;
            }),
      row<>("close", {},
            [](const CommandTargets& targets) {
              if (targets.window != nullptr) targets.window->post_close();
              return text::kNull;
            }),
  };
  return commands;
}

// The enumerations whose words the view carries, by their names.
struct ViewWords {
  std::string_view name;
  std::span<const std::string_view> words;
};

const ViewWords kViewWords[] = {
    {"Screen", front::words(front::Screen{})},
    {"Kind", front::words(front::Kind{})},
    {"ActId", front::words(front::ActId{})},
    {"Led", front::words(front::Led{})},
    {"FormKind", front::words(front::FormKind{})},
    {"FormField", front::words(front::FormField{})},
    {"MenuMark", front::words(front::MenuMark{})},
    {"DialogKind", front::words(front::DialogKind{})},
    {"DialogStep", front::words(front::DialogStep{})},
    {"PresetId", front::words(front::PresetId{})},
    {"RowState", front::words(front::RowState{})},
    {"LineMark", front::words(front::LineMark{})},
    {"UpdateLook", front::words(front::UpdateLook{})},
    {"UpdateAct", front::words(front::UpdateAct{})},
    {"LinkPlace", front::words(front::LinkPlace{})},
};

template <class Writer>
void write_words(Writer& out, std::span<const std::string_view> words) {
  out.begin_array();
  for (std::string_view word : words) out.text(word);
  out.end_array();
}

}  // namespace

std::optional<std::expected<Call, Refusal>> decode(std::string_view name, std::string_view args,
                                                   const SecretSource& secrets) {
  for (const Command& command : table()) {
    if (command.name != name) continue;
    Args reader(command.name, args, secrets);
    return command.decode(reader);
  }
  return std::nullopt;
}

std::string protocol_json() {
  std::string json;
  proto::json::Writer out(json, proto::json::Layout::kIndented);
  out.begin_object();
  out.key("commands");
  out.begin_object();
  for (const Command& command : table()) {
    out.key(command.name);
    out.begin_array();
    for (const KeyEntry& entry : command.keys) {
      out.begin_object();
      out.key("key");
      out.text(entry.key);
      out.key("kind");
      out.text(entry.kind);
      if (entry.secret) {
        out.key("secret");
        out.boolean(true);
      }
      if (entry.kind == kind::kWord) {
        out.key("words");
        write_words(out, entry.words);
      }
      out.end_object();
    }
    out.end_array();
  }
  out.end_object();
  out.key("views");
  out.begin_object();
  for (const ViewWords& view : kViewWords) {
    out.key(view.name);
    write_words(out, view.words);
  }
  out.end_object();
  out.end_object();
  json.push_back('\n');
  return json;
}

}  // namespace app::commands
