// The JSON text of a `View`, written in one pass straight into a growing buffer, without a
// document tree: a view is written on every publication, up to ten times a second during a
// download.
//
// The form, which the page relies on byte for byte:
//   - a record is an object with every field, in declaration order, keyed by its name; nothing
//     is ever left out: an absent optional is null, an empty list [];
//   - no white space outside texts;
//   - a text is a JSON string: `"` and `\` get a backslash; U+0008, U+0009, U+000A, U+000C and
//     U+000D are \b, \t, \n, \f and \r; any other character below U+0020 is \u00XX with lower-case
//     hex digits; everything else (Cyrillic, characters beyond the BMP, `/`, U+007F) is written as
//     its UTF-8 bytes. Bytes that are not well-formed UTF-8 are written as U+FFFD, so that a stray
//     path or log line cannot make the whole text unreadable for the page;
//   - a number is its decimal digits; an enumeration its word (view.h).
//
// A view's text may end in a secret (the link note's address, last in the view): it is written
// with room taken for it beforehand, so `out` holds the only copy, and the caller wipes `out`
// once the text is delivered.
//
// Each encoder appends to `out` and cannot fail. A record's encoder calls those of the records it
// holds; panel builders fill records and leave the writing to these.
#pragma once

#include <string>
#include <string_view>

#include "front/view/view.h"

namespace front {

// Appends `text` as a JSON string. The escaping is the project's JSON writer's
// (proto/json_writer.h), whose rules are exactly the ones above.
void append_json_string(std::string& out, std::string_view text);

void encode_view(const View& view, std::string& out);

void encode_world_card(const WorldCard& card, std::string& out);
void encode_tab(const Tab& tab, std::string& out);
void encode_main_button(const MainButton& button, std::string& out);
void encode_ready_line(const ReadyLine& line, std::string& out);
void encode_line_act(const LineAct& act, std::string& out);
void encode_console(const Console& console, std::string& out);
void encode_news_card(const NewsCard& card, std::string& out);
void encode_account_form(const AccountForm& form, std::string& out);
void encode_field_error(const FieldError& error, std::string& out);
void encode_banner(const Banner& banner, std::string& out);
void encode_confirmation(const Confirmation& confirmation, std::string& out);
void encode_account_menu(const AccountMenu& menu, std::string& out);
void encode_menu_row(const MenuRow& row, std::string& out);
void encode_account_dialog(const AccountDialog& dialog, std::string& out);
void encode_dialog_says(const DialogSays& says, std::string& out);
void encode_text_span(const TextSpan& span, std::string& out);
void encode_settings_panel(const SettingsPanel& panel, std::string& out);
void encode_memory_slider(const MemorySlider& slider, std::string& out);
void encode_folder_panel(const FolderPanel& panel, std::string& out);
void encode_old_folder(const OldFolder& folder, std::string& out);
void encode_files_panel(const FilesPanel& panel, std::string& out);
void encode_checks_panel(const ChecksPanel& panel, std::string& out);
void encode_check_row(const CheckRow& row, std::string& out);
void encode_save_state(const SaveState& state, std::string& out);
void encode_crash_panel(const CrashPanel& panel, std::string& out);
void encode_crash_line(const CrashLine& line, std::string& out);
void encode_update_card(const UpdateCard& card, std::string& out);
void encode_update_bar(const UpdateBar& bar, std::string& out);
void encode_update_choice(const UpdateChoice& choice, std::string& out);
void encode_link_note(const LinkNote& note, std::string& out);

}  // namespace front
