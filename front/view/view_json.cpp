// The JSON text of a `View`; see view_json.h for the form. Keys are written as literal pieces
// together with the punctuation around them, so a record costs a handful of appends.
#include "front/view/view_json.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json_writer.h"

namespace front {
namespace {

using namespace std::string_view_literals;

// A main view with its news and servers runs to about 10 KB. Room for that taken up front spares
// the buffer the half-dozen doublings (each a copy) it would grow through from a small start.
constexpr std::size_t kViewRoom = 16 * 1024;
// A text's byte is written as at most six (\u00XX); the link note's keys, words and closing
// braces, the view's own included, take less than the rest.
constexpr std::size_t kEscapedGrowth = 6;
// Counted out, the note takes 36 bytes besides its word and its escaped texts: 9, 8 and 11 for the
// three keys with their punctuation, 6 for three pairs of quotes and 2 for the closing braces.
// That leaves 92 bytes for the word. A field added to the note has to be counted here too.
constexpr std::size_t kNoteRoom = 128;

void put_text(std::string& out, std::string_view text) { append_json_string(out, text); }

// Narrower unsigned values widen on the way in, so a percent held in a byte comes out as digits
// and not as a character.
void put_number(std::string& out, std::uint64_t value) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615, so `to_chars` cannot run
  // out of room and its error code needs no check.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void put_bool(std::string& out, bool value) { out += value ? "true"sv : "false"sv; }

// The overload of `word` for the enumeration picks the text. It goes out raw between the quotes,
// so a word holding a quote, a backslash or a control character would break the JSON.
template <class E>
void put_word(std::string& out, E value) {
  out.push_back('"');
  out += word(value);  // words need no escapes
  out.push_back('"');
}

// `encode` is called as (value, out), the parameter order of the record encoders, which lets them
// be passed by name. What is tested is presence, not the value: an optional holding 0 is written
// as 0, not null.
template <class T, class Encode>
void put_optional(std::string& out, const std::optional<T>& value, Encode encode) {
  if (value) {
    encode(*value, out);
  } else {
    out += "null"sv;
  }
}

// Text has its own version because `put_text` takes its arguments the other way round. A present
// but empty string is written as "" and stays distinct from null.
void put_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    put_text(out, *text);
  } else {
    out += "null"sv;
  }
}

// Items are written in the vector's order, with `encode` called as in `put_optional`. An empty
// vector never enters the loop and gives [].
template <class T, class Encode>
void put_list(std::string& out, const std::vector<T>& items, Encode encode) {
  out.push_back('[');
  bool first = true;
  for (const T& item : items) {
    // The comma goes before an item rather than after it, so none trails: items a, b and c give
    // [a,b,c], and a single one [a].
    if (!first) out.push_back(',');
    first = false;
    encode(item, out);
  }
  out.push_back(']');
}

// A paragraph is itself a list of spans, so it becomes an array of objects. The value comes first
// here so that `put_paragraphs` can hand this function to `put_list`.
void put_paragraph(const Paragraph& spans, std::string& out) {
  put_list(out, spans, encode_text_span);
}

void put_paragraphs(std::string& out, const std::vector<Paragraph>& paragraphs) {
  put_list(out, paragraphs, put_paragraph);
}

// Turns the arguments of `put_text` round to fit `put_list`, for lists of plain strings.
void put_text_item(const std::string& text, std::string& out) { put_text(out, text); }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  proto::json::write_string(out, text);
}

// The link note has to stay last: the room taken for it covers the note and the closing brace, so
// a key written after it would have to be counted in as well.
void encode_view(const View& view, std::string& out) {
  // `reserve` takes a total, not an increment, so the text already in `out` is added. This is a
  // starting size and not a limit: a longer view still grows the buffer.
  out.reserve(out.size() + kViewRoom);
  // A key's literal carries the comma before it and the colon after it, and the first one opens
  // the brace. The value calls in between therefore write no separators of their own, and a key
  // and its value have to be moved together.
  out += "{\"seq\":"sv;
  put_number(out, view.seq);
  out += ",\"screen\":"sv;
  put_word(out, view.screen);
  out += ",\"version\":"sv;
  put_text(out, view.version);
  out += ",\"world\":"sv;
  put_optional(out, view.world, encode_world_card);
  out += ",\"tabs\":"sv;
  put_list(out, view.tabs, encode_tab);
  out += ",\"button\":"sv;
  encode_main_button(view.button, out);
  out += ",\"line\":"sv;
  encode_ready_line(view.line, out);
  out += ",\"console\":"sv;
  encode_console(view.console, out);
  out += ",\"news\":"sv;
  put_list(out, view.news, encode_news_card);
  out += ",\"notice\":"sv;
  put_optional_text(out, view.notice);
  out += ",\"nick\":"sv;
  put_optional_text(out, view.nick);
  out += ",\"menu\":"sv;
  put_optional(out, view.menu, encode_account_menu);
  out += ",\"form\":"sv;
  encode_account_form(view.form, out);
  out += ",\"confirm\":"sv;
  put_optional(out, view.confirm, encode_confirmation);
  out += ",\"dialog\":"sv;
  put_optional(out, view.dialog, encode_account_dialog);
  out += ",\"bot\":"sv;
  put_text(out, view.bot);
  out += ",\"still\":"sv;
  put_bool(out, view.still);
  out += ",\"settings\":"sv;
  put_optional(out, view.settings, encode_settings_panel);
  out += ",\"crash\":"sv;
  put_optional(out, view.crash, encode_crash_panel);
  out += ",\"update\":"sv;
  put_optional(out, view.update, encode_update_card);
  out += ",\"link_unopened\":"sv;
  // Spelled out instead of using `put_optional`, because the room must be taken after the note is
  // known to be there and before its first byte is written.
  if (view.link_unopened) {
    // The note may hold a secret, and it is the end of the text: with room for all of it taken
    // first, the buffer never moves to a larger block leaving a copy behind in the old one.
    const LinkNote& note = *view.link_unopened;
    // The sum counts from what is written so far. A text of 40 bytes and an address of 60 ask for
    // 128 + 6 * 100 = 728 bytes more. If the buffer has to move, it moves now, while it holds
    // nothing of the note. A malformed byte grows to the three bytes of U+FFFD, which is within
    // the factor of six.
    out.reserve(out.size() + kNoteRoom +
                kEscapedGrowth * (note.text.size() + note.address.view().size()));
    encode_link_note(note, out);
  } else {
    out += "null"sv;
  }
  // This brace is part of `kNoteRoom`, so it does not move the buffer either. A caller that
  // appends more after it has to take room for that itself.
  out.push_back('}');
}

void encode_world_card(const WorldCard& card, std::string& out) {
  out += "{\"kicker\":"sv;
  put_text(out, card.kicker);
  out += ",\"first\":"sv;
  put_text(out, card.first);
  out += ",\"rest\":"sv;
  put_text(out, card.rest);
  out += ",\"number\":"sv;
  put_text(out, card.number);
  out += ",\"title\":"sv;
  put_text(out, card.title);
  out += ",\"tagline\":"sv;
  put_text(out, card.tagline);
  out += ",\"poster\":"sv;
  put_optional_text(out, card.poster);
  out += ",\"video\":"sv;
  put_optional_text(out, card.video);
  out.push_back('}');
}

void encode_tab(const Tab& tab, std::string& out) {
  out += "{\"title\":"sv;
  put_text(out, tab.title);
  out += ",\"selected\":"sv;
  put_bool(out, tab.selected);
  out.push_back('}');
}

void encode_main_button(const MainButton& button, std::string& out) {
  out += "{\"kind\":"sv;
  put_word(out, button.kind);
  out += ",\"label\":"sv;
  put_text(out, button.label);
  out += ",\"progress\":"sv;
  // The lambda swaps the arguments for `put_number`. Without progress the key gets null, which the
  // page can tell from 0 percent.
  put_optional(out, button.progress,
               [](std::uint8_t percent, std::string& o) { put_number(o, percent); });
  out += ",\"enabled\":"sv;
  put_bool(out, button.enabled);
  out.push_back('}');
}

void encode_ready_line(const ReadyLine& line, std::string& out) {
  out += "{\"title\":"sv;
  put_text(out, line.title);
  out += ",\"detail\":"sv;
  put_text(out, line.detail);
  out += ",\"act\":"sv;
  put_optional(out, line.act, encode_line_act);
  out.push_back('}');
}

void encode_line_act(const LineAct& act, std::string& out) {
  out += "{\"id\":"sv;
  put_word(out, act.id);
  out += ",\"label\":"sv;
  put_text(out, act.label);
  out.push_back('}');
}

void encode_console(const Console& console, std::string& out) {
  out += "{\"led\":"sv;
  put_word(out, console.led);
  out += ",\"state\":"sv;
  put_text(out, console.state);
  out += ",\"players\":"sv;
  put_text(out, console.players);
  out += ",\"ping\":"sv;
  put_text(out, console.ping);
  out += ",\"build\":"sv;
  put_text(out, console.build);
  out.push_back('}');
}

void encode_news_card(const NewsCard& card, std::string& out) {
  out += "{\"date\":"sv;
  put_text(out, card.date);
  out += ",\"day\":"sv;
  put_text(out, card.day);
  out += ",\"title\":"sv;
  put_text(out, card.title);
  out += ",\"body\":"sv;
  put_text(out, card.body);
  out.push_back('}');
}

void encode_account_form(const AccountForm& form, std::string& out) {
  out += "{\"on\":"sv;
  put_word(out, form.on);
  out += ",\"busy\":"sv;
  put_bool(out, form.busy);
  out += ",\"locked\":"sv;
  put_bool(out, form.locked);
  out += ",\"errors\":"sv;
  put_list(out, form.errors, encode_field_error);
  out += ",\"banner\":"sv;
  put_optional(out, form.banner, encode_banner);
  out.push_back('}');
}

// Serves both the account form and the account dialog, so a change of its keys shows in both
// places. The same holds for `encode_banner`.
void encode_field_error(const FieldError& error, std::string& out) {
  out += "{\"field\":"sv;
  put_word(out, error.field);
  out += ",\"text\":"sv;
  put_text(out, error.text);
  out.push_back('}');
}

void encode_banner(const Banner& banner, std::string& out) {
  out += "{\"bad\":"sv;
  put_bool(out, banner.bad);
  out += ",\"title\":"sv;
  put_text(out, banner.title);
  out += ",\"text\":"sv;
  put_text(out, banner.text);
  out.push_back('}');
}

void encode_confirmation(const Confirmation& confirmation, std::string& out) {
  out += "{\"title\":"sv;
  put_text(out, confirmation.title);
  out += ",\"text\":"sv;
  put_text(out, confirmation.text);
  out += ",\"yes\":"sv;
  put_text(out, confirmation.yes);
  out.push_back('}');
}

void encode_account_menu(const AccountMenu& menu, std::string& out) {
  out += "{\"telegram\":"sv;
  encode_menu_row(menu.telegram, out);
  out += ",\"password\":"sv;
  encode_menu_row(menu.password, out);
  out.push_back('}');
}

void encode_menu_row(const MenuRow& row, std::string& out) {
  out += "{\"title\":"sv;
  put_text(out, row.title);
  out += ",\"sub\":"sv;
  put_text(out, row.sub);
  out += ",\"mark\":"sv;
  put_word(out, row.mark);
  out += ",\"enabled\":"sv;
  put_bool(out, row.enabled);
  out.push_back('}');
}

void encode_account_dialog(const AccountDialog& dialog, std::string& out) {
  out += "{\"kind\":"sv;
  put_word(out, dialog.kind);
  out += ",\"step\":"sv;
  put_word(out, dialog.step);
  out += ",\"kicker\":"sv;
  put_text(out, dialog.kicker);
  out += ",\"title\":"sv;
  put_text(out, dialog.title);
  out += ",\"lead\":"sv;
  put_text(out, dialog.lead);
  out += ",\"go\":"sv;
  put_text(out, dialog.go);
  out += ",\"cancel\":"sv;
  put_text(out, dialog.cancel);
  out += ",\"busy\":"sv;
  put_bool(out, dialog.busy);
  out += ",\"locked\":"sv;
  put_bool(out, dialog.locked);
  out += ",\"errors\":"sv;
  put_list(out, dialog.errors, encode_field_error);
  out += ",\"banner\":"sv;
  put_optional(out, dialog.banner, encode_banner);
  out += ",\"note\":"sv;
  put_text(out, dialog.note);
  out += ",\"says\":"sv;
  put_optional(out, dialog.says, encode_dialog_says);
  out.push_back('}');
}

void encode_dialog_says(const DialogSays& says, std::string& out) {
  out += "{\"title\":"sv;
  put_text(out, says.title);
  out += ",\"text\":"sv;
  // This `text` is an array of spans, not a string as in the banner or the confirmation, though
  // the key is the same.
  put_paragraph(says.text, out);
  out.push_back('}');
}

// Nothing is put between neighbouring spans, so a space between two of them has to be part of one
// span's text.
void encode_text_span(const TextSpan& span, std::string& out) {
  out += "{\"text\":"sv;
  put_text(out, span.text);
  out += ",\"strong\":"sv;
  put_bool(out, span.strong);
  out.push_back('}');
}

// Folder, files, checks and report are written in full even for an empty panel. Only the memory
// slider and `log_unopened` can be null at this level.
void encode_settings_panel(const SettingsPanel& panel, std::string& out) {
  out += "{\"memory\":"sv;
  put_optional(out, panel.memory, encode_memory_slider);
  out += ",\"preset\":"sv;
  put_word(out, panel.preset);
  out += ",\"folder\":"sv;
  encode_folder_panel(panel.folder, out);
  out += ",\"files\":"sv;
  encode_files_panel(panel.files, out);
  out += ",\"checks\":"sv;
  encode_checks_panel(panel.checks, out);
  out += ",\"report\":"sv;
  encode_save_state(panel.report, out);
  out += ",\"log_unopened\":"sv;
  put_optional_text(out, panel.log_unopened);
  out += ",\"version\":"sv;
  put_text(out, panel.version);
  out += ",\"system\":"sv;
  put_text(out, panel.system);
  out += ",\"updates\":"sv;
  put_text(out, panel.updates);
  out.push_back('}');
}

// The five sizes are written as they stand. Whether the value lies between the two ends, or on a
// step, is not checked here.
void encode_memory_slider(const MemorySlider& slider, std::string& out) {
  out += "{\"min_mb\":"sv;
  put_number(out, slider.min_mb);
  out += ",\"max_mb\":"sv;
  put_number(out, slider.max_mb);
  out += ",\"recommended_mb\":"sv;
  put_number(out, slider.recommended_mb);
  out += ",\"value_mb\":"sv;
  put_number(out, slider.value_mb);
  out += ",\"step_mb\":"sv;
  put_number(out, slider.step_mb);
  out.push_back('}');
}

void encode_folder_panel(const FolderPanel& panel, std::string& out) {
  out += "{\"head\":"sv;
  put_text(out, panel.head);
  out += ",\"tail\":"sv;
  put_text(out, panel.tail);
  out += ",\"note\":"sv;
  put_text(out, panel.note);
  out += ",\"change\":"sv;
  put_bool(out, panel.change);
  out += ",\"refused\":"sv;
  put_optional_text(out, panel.refused);
  out += ",\"old\":"sv;
  put_optional(out, panel.old, encode_old_folder);
  out.push_back('}');
}

void encode_old_folder(const OldFolder& folder, std::string& out) {
  out += "{\"path\":"sv;
  put_text(out, folder.path);
  out += ",\"removing\":"sv;
  put_bool(out, folder.removing);
  out.push_back('}');
}

void encode_files_panel(const FilesPanel& panel, std::string& out) {
  out += "{\"text\":"sv;
  put_paragraph(panel.text, out);
  out += ",\"enabled\":"sv;
  put_bool(out, panel.enabled);
  out += ",\"busy\":"sv;
  put_bool(out, panel.busy);
  out.push_back('}');
}

// The flags are written independently of the rows: nothing here derives `bad` from the row states,
// so their agreement is up to whoever fills the panel.
void encode_checks_panel(const ChecksPanel& panel, std::string& out) {
  out += "{\"running\":"sv;
  put_bool(out, panel.running);
  out += ",\"bad\":"sv;
  put_bool(out, panel.bad);
  out += ",\"enabled\":"sv;
  put_bool(out, panel.enabled);
  out += ",\"rows\":"sv;
  put_list(out, panel.rows, encode_check_row);
  out.push_back('}');
}

void encode_check_row(const CheckRow& row, std::string& out) {
  out += "{\"title\":"sv;
  put_text(out, row.title);
  out += ",\"state\":"sv;
  put_word(out, row.state);
  out += ",\"right\":"sv;
  put_text(out, row.right);
  out += ",\"text\":"sv;
  put_optional_text(out, row.text);
  out.push_back('}');
}

// Used for the settings panel's report and for the crash panel. The three texts are independent:
// nothing here stops two of them from being present at once.
void encode_save_state(const SaveState& state, std::string& out) {
  out += "{\"busy\":"sv;
  put_bool(out, state.busy);
  out += ",\"saved\":"sv;
  put_optional_text(out, state.saved);
  out += ",\"failed\":"sv;
  put_optional_text(out, state.failed);
  out += ",\"unopened\":"sv;
  put_optional_text(out, state.unopened);
  out.push_back('}');
}

void encode_crash_panel(const CrashPanel& panel, std::string& out) {
  out += "{\"kicker\":"sv;
  put_text(out, panel.kicker);
  out += ",\"title\":"sv;
  put_text(out, panel.title);
  out += ",\"lead\":"sv;
  put_text(out, panel.lead);
  out += ",\"steps\":"sv;
  put_paragraphs(out, panel.steps);
  out += ",\"first\":"sv;
  put_text(out, panel.first);
  out += ",\"second\":"sv;
  put_optional_text(out, panel.second);
  out += ",\"code\":"sv;
  put_text(out, panel.code);
  out += ",\"sign\":"sv;
  put_text(out, panel.sign);
  out += ",\"log\":"sv;
  put_text(out, panel.log);
  out += ",\"lines\":"sv;
  put_list(out, panel.lines, encode_crash_line);
  out += ",\"saved\":"sv;
  // `saved` is an object here, while the `saved` inside it is a text or null.
  encode_save_state(panel.saved, out);
  out.push_back('}');
}

// The mark is written before the text, and the tests hold this order.
void encode_crash_line(const CrashLine& line, std::string& out) {
  out += "{\"mark\":"sv;
  put_word(out, line.mark);
  out += ",\"text\":"sv;
  put_text(out, line.text);
  out.push_back('}');
}

void encode_update_card(const UpdateCard& card, std::string& out) {
  out += "{\"look\":"sv;
  put_word(out, card.look);
  out += ",\"kicker\":"sv;
  put_text(out, card.kicker);
  out += ",\"title\":"sv;
  put_text(out, card.title);
  out += ",\"lead\":"sv;
  put_text(out, card.lead);
  out += ",\"source\":"sv;
  put_text(out, card.source);
  out += ",\"steps\":"sv;
  put_paragraphs(out, card.steps);
  out += ",\"from\":"sv;
  put_text(out, card.from);
  out += ",\"to\":"sv;
  put_optional_text(out, card.to);
  out += ",\"what\":"sv;
  put_list(out, card.what, put_text_item);
  out += ",\"bar\":"sv;
  put_optional(out, card.bar, encode_update_bar);
  out += ",\"first\":"sv;
  // Here `first` and `second` are objects with an act and a label, or null. Under the same keys
  // the crash panel has plain texts, of which the second may be null.
  put_optional(out, card.first, encode_update_choice);
  out += ",\"second\":"sv;
  put_optional(out, card.second, encode_update_choice);
  out += ",\"code\":"sv;
  put_optional_text(out, card.code);
  out.push_back('}');
}

void encode_update_bar(const UpdateBar& bar, std::string& out) {
  out += "{\"label\":"sv;
  put_text(out, bar.label);
  out += ",\"percent\":"sv;
  put_number(out, bar.percent);
  out += ",\"left\":"sv;
  put_text(out, bar.left);
  out += ",\"right\":"sv;
  put_text(out, bar.right);
  out.push_back('}');
}

// Takes no room itself and relies on `encode_view` having done so. Called on its own, it can move
// the buffer in the middle of the address.
void encode_link_note(const LinkNote& note, std::string& out) {
  out += "{\"place\":"sv;
  put_word(out, note.place);
  out += ",\"text\":"sv;
  put_text(out, note.text);
  out += ",\"address\":"sv;
  put_text(out, note.address.view());
  out.push_back('}');
}

void encode_update_choice(const UpdateChoice& choice, std::string& out) {
  out += "{\"act\":"sv;
  put_word(out, choice.act);
  out += ",\"label\":"sv;
  put_text(out, choice.label);
  out.push_back('}');
}

}  // namespace front
