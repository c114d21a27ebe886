// The `View`: the whole picture the page draws, every text already worded in Russian. Builders
// fill these records and never write JSON; view_json.h writes them.
//
// Every record is a plain value: it owns its texts and lists, copies whole and compares field by
// field. Field order is declaration order and is also the order of the keys in the JSON text, so
// moving a field changes the wire format. Texts are UTF-8.
//
// Each enumeration has its wire words in declaration order (`words`); the page sends `Kind`,
// `ActId` and `UpdateAct` back with the same words (args.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret.h"
#include "proto/manifest.h"  // PresetId

namespace front {

// --- enumerations --------------------------------------------------------------------------

enum class Screen : std::uint8_t { kLogin, kMain, kCrash, kUpdate };

// What the main button is now; also the `kind` argument of `press`.
enum class Kind : std::uint8_t {
  kPlay,
  kInstall,
  kUpdate,
  kLoad,
  kVerify,
  kLaunch,
  kIngame,
  kRestart,
  kOffline,
  kStale,
  kHeld,
  kError,
  kWait,
};

// The small act at the end of the ready line; also the `id` argument of `act`.
enum class ActId : std::uint8_t { kCancel, kRetry, kCloseGame, kVerify };

// The colour of the console's status light.
enum class Led : std::uint8_t { kOk, kWarn, kOff, kBad };

enum class FormKind : std::uint8_t { kLogin, kRegister, kReset };

// Fields of the sign-in forms and the account dialogs; the order is also the order in which
// field errors are listed.
enum class FormField : std::uint8_t { kInvite, kUsername, kCode, kPassword, kTerms, kConsent };

enum class MenuMark : std::uint8_t { kNone, kLinked, kNeeded };

enum class DialogKind : std::uint8_t { kLink, kPassword };

enum class DialogStep : std::uint8_t { kAsk, kWait, kDone };

using proto::PresetId;

enum class RowState : std::uint8_t { kOk, kWarn, kSkip, kWait };

// How a line of the game log is coloured on the crash screen.
enum class LineMark : std::uint8_t { kPlain, kWarn, kError, kStack };

enum class UpdateLook : std::uint8_t { kMove, kMandatory, kFailed };

// A choice of the self-update card; also the `act` argument of `update_act`.
enum class UpdateAct : std::uint8_t { kApplications, kClose, kLater, kSite, kRetry };

// Where the player pressed for an address: the sign-in's reset form (the bot), its registration
// (the documents), the account dialog (the bot's link, the bot) and the update card (the site).
enum class LinkPlace : std::uint8_t { kReset, kRegister, kDialog, kUpdate };

inline constexpr std::string_view kScreenWords[] = {"login", "main", "crash", "update"};
inline constexpr std::string_view kKindWords[] = {
    "play",    "install", "update", "load", "verify", "launch", "ingame",
    "restart", "offline", "stale",  "held", "error",  "wait"};
// "close-game" is the only word with a hyphen.
inline constexpr std::string_view kActIdWords[] = {"cancel", "retry", "close-game", "verify"};
inline constexpr std::string_view kLedWords[] = {"ok", "warn", "off", "bad"};
inline constexpr std::string_view kFormKindWords[] = {"login", "register", "reset"};
inline constexpr std::string_view kFormFieldWords[] = {"invite",   "username", "code",
                                                       "password", "terms",    "consent"};
inline constexpr std::string_view kMenuMarkWords[] = {"none", "linked", "needed"};
inline constexpr std::string_view kDialogKindWords[] = {"link", "password"};
inline constexpr std::string_view kDialogStepWords[] = {"ask", "wait", "done"};
inline constexpr std::string_view kRowStateWords[] = {"ok", "warn", "skip", "wait"};
inline constexpr std::string_view kLineMarkWords[] = {"plain", "warn", "error", "stack"};
inline constexpr std::string_view kUpdateLookWords[] = {"move", "mandatory", "failed"};
inline constexpr std::string_view kUpdateActWords[] = {"applications", "close", "later", "site",
                                                       "retry"};
inline constexpr std::string_view kLinkPlaceWords[] = {"reset", "register", "dialog", "update"};

// The wire words of an enumeration, in declaration order (the argument only picks the overload).
constexpr std::span<const std::string_view> words(Screen) { return kScreenWords; }
constexpr std::span<const std::string_view> words(Kind) { return kKindWords; }
constexpr std::span<const std::string_view> words(ActId) { return kActIdWords; }
constexpr std::span<const std::string_view> words(Led) { return kLedWords; }
constexpr std::span<const std::string_view> words(FormKind) { return kFormKindWords; }
constexpr std::span<const std::string_view> words(FormField) { return kFormFieldWords; }
constexpr std::span<const std::string_view> words(MenuMark) { return kMenuMarkWords; }
constexpr std::span<const std::string_view> words(DialogKind) { return kDialogKindWords; }
constexpr std::span<const std::string_view> words(DialogStep) { return kDialogStepWords; }
constexpr std::span<const std::string_view> words(PresetId) { return proto::manifest::kPresetIds; }
constexpr std::span<const std::string_view> words(RowState) { return kRowStateWords; }
constexpr std::span<const std::string_view> words(LineMark) { return kLineMarkWords; }
constexpr std::span<const std::string_view> words(UpdateLook) { return kUpdateLookWords; }
constexpr std::span<const std::string_view> words(UpdateAct) { return kUpdateActWords; }
constexpr std::span<const std::string_view> words(LinkPlace) { return kLinkPlaceWords; }

// The wire word of one value.
template <class E>
constexpr std::string_view word(E value) {
  return words(value)[static_cast<std::size_t>(value)];
}

// The spellings of the launcher log ("view Main Play «Играть» …"), in declaration order.
inline constexpr std::string_view kScreenDebug[] = {"Login", "Main", "Crash", "Update"};
inline constexpr std::string_view kKindDebug[] = {
    "Play",    "Install", "Update", "Load", "Verify", "Launch", "Ingame",
    "Restart", "Offline", "Stale",  "Held", "Error",  "Wait"};
constexpr std::string_view debug_word(Screen screen) {
  return kScreenDebug[static_cast<std::size_t>(screen)];
}
constexpr std::string_view debug_word(Kind kind) {
  return kKindDebug[static_cast<std::size_t>(kind)];
}

// --- records -------------------------------------------------------------------------------

// A text that may be a secret and yet is shown (a bot link, which signs its holder in, shown to
// be copied): records are copied, so it copies, but every copy keeps its bytes in wiping memory
// (platform/secret.h), none inside the object itself, and they are wiped when it is released.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string_view text) : bytes_(text.begin(), text.end()) {}

  [[nodiscard]] std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

  friend bool operator==(const WipedText&, const WipedText&) = default;

 private:
  std::vector<char, platform::WipingAllocator<char>> bytes_;
};

// The selected world's heading and pictures.
struct WorldCard {
  std::string kicker;
  std::string first;   // first line of the drawn name
  std::string rest;    // second line (may be empty)
  std::string number;  // drawn at the end of the first line
  std::string title;   // the whole title, also the drawn name's spoken label
  std::string tagline;
  std::optional<std::string> poster;  // content hashes served by the art scheme
  std::optional<std::string> video;
  friend bool operator==(const WorldCard&, const WorldCard&) = default;
};

struct Tab {
  std::string title;
  bool selected = false;
  friend bool operator==(const Tab&, const Tab&) = default;
};

struct MainButton {
  Kind kind = Kind::kWait;
  std::string label;
  std::optional<std::uint8_t> progress;  // percent 0-100; none: no bar
  bool enabled = false;
  friend bool operator==(const MainButton&, const MainButton&) = default;
};

struct LineAct {
  ActId id = ActId::kCancel;
  std::string label;
  friend bool operator==(const LineAct&, const LineAct&) = default;
};

// The line under the main button.
struct ReadyLine {
  std::string title;
  std::string detail;
  std::optional<LineAct> act;
  friend bool operator==(const ReadyLine&, const ReadyLine&) = default;
};

// The status strip; the texts are shown as they stand, numbers already worded.
struct Console {
  Led led = Led::kOff;
  std::string state;
  std::string players;
  std::string ping;
  std::string build;
  friend bool operator==(const Console&, const Console&) = default;
};

struct NewsCard {
  std::string date;  // as the catalog gives it
  std::string day;   // as shown
  std::string title;
  std::string body;
  friend bool operator==(const NewsCard&, const NewsCard&) = default;
};

struct FieldError {
  FormField field = FormField::kInvite;
  std::string text;
  friend bool operator==(const FieldError&, const FieldError&) = default;
};

struct Banner {
  bool bad = false;  // an error rather than a plain notice
  std::string title;
  std::string text;
  friend bool operator==(const Banner&, const Banner&) = default;
};

// State of the three sign-in forms.
struct AccountForm {
  FormKind on = FormKind::kLogin;
  bool busy = false;
  bool locked = false;  // too many attempts: the submit waits
  std::vector<FieldError> errors;
  std::optional<Banner> banner;
  friend bool operator==(const AccountForm&, const AccountForm&) = default;
};

// A question waiting for yes or no.
struct Confirmation {
  std::string title;
  std::string text;
  std::string yes;  // label of the agreeing button
  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

struct MenuRow {
  std::string title;
  std::string sub;
  MenuMark mark = MenuMark::kNone;
  bool enabled = false;
  friend bool operator==(const MenuRow&, const MenuRow&) = default;
};

struct AccountMenu {
  MenuRow telegram;
  MenuRow password;
  friend bool operator==(const AccountMenu&, const AccountMenu&) = default;
};

// One piece of a paragraph; a list of spans is one paragraph.
struct TextSpan {
  std::string text;
  bool strong = false;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

using Paragraph = std::vector<TextSpan>;

struct DialogSays {
  std::string title;
  Paragraph text;
  friend bool operator==(const DialogSays&, const DialogSays&) = default;
};

struct AccountDialog {
  DialogKind kind = DialogKind::kLink;
  DialogStep step = DialogStep::kAsk;
  std::string kicker;
  std::string title;
  std::string lead;
  std::string go;
  std::string cancel;
  bool busy = false;
  bool locked = false;
  std::vector<FieldError> errors;
  std::optional<Banner> banner;
  std::string note;
  std::optional<DialogSays> says;
  friend bool operator==(const AccountDialog&, const AccountDialog&) = default;
};

// Megabytes: the slider's ends, the recommended mark, the current choice and the step.
struct MemorySlider {
  std::uint32_t min_mb = 0;
  std::uint32_t max_mb = 0;
  std::uint32_t recommended_mb = 0;
  std::uint32_t value_mb = 0;
  std::uint32_t step_mb = 0;
  friend bool operator==(const MemorySlider&, const MemorySlider&) = default;
};

struct OldFolder {
  std::string path;
  bool removing = false;
  friend bool operator==(const OldFolder&, const OldFolder&) = default;
};

struct FolderPanel {
  std::string head;  // drawn dimmed; the whole path is head + tail
  std::string tail;
  std::string note;
  bool change = false;
  std::optional<std::string> refused;
  std::optional<OldFolder> old;
  friend bool operator==(const FolderPanel&, const FolderPanel&) = default;
};

struct FilesPanel {
  Paragraph text;
  bool enabled = false;
  bool busy = false;
  friend bool operator==(const FilesPanel&, const FilesPanel&) = default;
};

struct CheckRow {
  std::string title;
  RowState state = RowState::kWait;
  std::string right;
  std::optional<std::string> text;
  friend bool operator==(const CheckRow&, const CheckRow&) = default;
};

struct ChecksPanel {
  bool running = false;
  bool bad = false;
  bool enabled = false;
  std::vector<CheckRow> rows;
  friend bool operator==(const ChecksPanel&, const ChecksPanel&) = default;
};

// Saving of a file elsewhere (the support report, a crashed game's log).
struct SaveState {
  bool busy = false;
  std::optional<std::string> saved;   // where it went
  std::optional<std::string> failed;  // why it did not
  // The desktop did not open the saved file when the player last asked to see it.
  std::optional<std::string> unopened;
  friend bool operator==(const SaveState&, const SaveState&) = default;
};

struct SettingsPanel {
  std::optional<MemorySlider> memory;
  PresetId preset = PresetId::kMedium;
  FolderPanel folder;
  FilesPanel files;
  ChecksPanel checks;
  SaveState report;
  // The desktop did not open the launcher log when the player last asked for it.
  std::optional<std::string> log_unopened;
  std::string version;
  std::string system;
  std::string updates;
  friend bool operator==(const SettingsPanel&, const SettingsPanel&) = default;
};

// One marked line of the game log. Written to JSON with `mark` first.
struct CrashLine {
  std::string text;
  LineMark mark = LineMark::kPlain;
  friend bool operator==(const CrashLine&, const CrashLine&) = default;
};

struct CrashPanel {
  std::string kicker;
  std::string title;
  std::string lead;
  std::vector<Paragraph> steps;
  std::string first;
  std::optional<std::string> second;
  std::string code;
  std::string sign;
  std::string log;
  std::vector<CrashLine> lines;
  SaveState saved;
  friend bool operator==(const CrashPanel&, const CrashPanel&) = default;
};

struct UpdateBar {
  std::string label;
  std::uint8_t percent = 0;
  std::string left;
  std::string right;
  friend bool operator==(const UpdateBar&, const UpdateBar&) = default;
};

struct UpdateChoice {
  UpdateAct act = UpdateAct::kLater;
  std::string label;
  friend bool operator==(const UpdateChoice&, const UpdateChoice&) = default;
};

struct UpdateCard {
  UpdateLook look = UpdateLook::kMove;
  std::string kicker;
  std::string title;
  std::string lead;
  std::string source;
  std::vector<Paragraph> steps;
  std::string from;
  std::optional<std::string> to;
  std::vector<std::string> what;
  std::optional<UpdateBar> bar;
  std::optional<UpdateChoice> first;
  std::optional<UpdateChoice> second;
  std::optional<std::string> code;
  friend bool operator==(const UpdateCard&, const UpdateCard&) = default;
};

// An address the desktop did not open, told at the place where the player pressed for it, with
// the address to copy.
struct LinkNote {
  LinkPlace place = LinkPlace::kDialog;
  std::string text;   // what happened and what to do
  WipedText address;  // the address, or the folder, as it was handed to the desktop
  friend bool operator==(const LinkNote&, const LinkNote&) = default;
};

struct View {
  std::uint64_t seq = 0;  // numbered by publication; not part of equality
  Screen screen = Screen::kLogin;
  std::string version;
  std::optional<WorldCard> world;
  std::vector<Tab> tabs;
  MainButton button;
  ReadyLine line;
  Console console;
  std::vector<NewsCard> news;
  std::optional<std::string> notice;
  std::optional<std::string> nick;
  std::optional<AccountMenu> menu;
  AccountForm form;
  std::optional<Confirmation> confirm;
  std::optional<AccountDialog> dialog;
  std::string bot;
  bool still = false;  // the page's moving background stands still
  std::optional<SettingsPanel> settings;
  std::optional<CrashPanel> crash;
  std::optional<UpdateCard> update;
  // Last, so that writing it is the end of the text (view_json.cpp): it may hold a secret.
  std::optional<LinkNote> link_unopened;

  // The same picture: every field but `seq` equal.
  friend bool operator==(const View& a, const View& b);
};

}  // namespace front
