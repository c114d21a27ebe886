/*
 * Turns a `View` into a nlohmann `ordered_json` tree, which keeps keys in insertion order, so the
 * order of the rows written below is the order of the dumped text. `to_ordered_json` lays out the
 * top level and hands the larger nested parts to converters for their structs. These rest on three
 * small helpers: `w` for enums, `opt` for optionals and `list` for vectors. An absent optional
 * keeps its key with a null and an empty vector gives an empty array, so the data never decides
 * which keys an object has. Nothing here holds state between calls.
 */
#include "front/testing/view_ordered_json.h"

#include <optional>
#include <string>
#include <vector>

namespace front::testing {
namespace {

using Json = nlohmann::ordered_json;

// `word` is looked up by the argument's type when the template is instantiated, so an enum without
// a matching `word` stops the build here instead of being written as a number.
template <class E>
Json w(E value) {
  return std::string(word(value));
}

// `F` is deduced from what the caller passes, a lambda or a function name such as `banner`. A
// converter passed by name must stay a single function, because an overload set gives the compiler
// nothing to deduce from.
template <class T, class F>
Json opt(const std::optional<T>& value, F f) {
  // `f` runs only on a value that is there. Both branches must meet in one type, hence the
  // explicit `Json(nullptr)`.
  return value ? f(*value) : Json(nullptr);
}

// Optional strings need no converter. Text that is present but empty stays distinct from absent
// text: the first gives "" and the second null.
Json opt(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

template <class T, class F>
Json list(const std::vector<T>& items, F f) {
  // The array is made explicitly because a default `Json` is null and turns into an array only at
  // the first `push_back`: without this an empty vector would be dumped as null instead of [].
  Json out = Json::array();
  for (const T& item : items) out.push_back(f(item));
  return out;
}

// nlohmann reads a braced list as an object only when each element is itself a pair that starts
// with a string; otherwise it makes an array. Each row in these converters must therefore stay one
// key with one value. A strong span "Play" gives {"text":"Play","strong":true}.
Json span(const TextSpan& s) { return Json{{"text", s.text}, {"strong", s.strong}}; }
Json paragraph(const Paragraph& p) { return list(p, span); }
Json field_error(const FieldError& e) { return Json{{"field", w(e.field)}, {"text", e.text}}; }
Json banner(const Banner& b) { return Json{{"bad", b.bad}, {"title", b.title}, {"text", b.text}}; }
// The three optionals are written independently of each other: a busy state with none of them set
// gives busy as true and three nulls. The settings' `report` and the crash panel's `saved` both go
// through here, so a changed key changes both.
Json save_state(const SaveState& s) {
  return Json{{"busy", s.busy},
              {"saved", opt(s.saved)},
              {"failed", opt(s.failed)},
              {"unopened", opt(s.unopened)}};
}
Json menu_row(const MenuRow& r) {
  return Json{{"title", r.title}, {"sub", r.sub}, {"mark", w(r.mark)}, {"enabled", r.enabled}};
}
Json update_choice(const UpdateChoice& c) { return Json{{"act", w(c.act)}, {"label", c.label}}; }

Json world(const WorldCard& c) {
  return Json{{"kicker", c.kicker},      {"first", c.first},     {"rest", c.rest},
              {"number", c.number},      {"title", c.title},     {"tagline", c.tagline},
              {"poster", opt(c.poster)}, {"video", opt(c.video)}};
}

Json settings(const SettingsPanel& p) {
  // `folder` and `checks` are finished before the result, but their place in the output comes from
  // their rows in the returned object, not from the order in which they are built.
  Json folder{{"head", p.folder.head},
              {"tail", p.folder.tail},
              {"note", p.folder.note},
              {"change", p.folder.change},
              {"refused", opt(p.folder.refused)},
              {"old", opt(p.folder.old, [](const OldFolder& o) {
                 return Json{{"path", o.path}, {"removing", o.removing}};
               })}};
  Json checks{
      {"running", p.checks.running},
      {"bad", p.checks.bad},
      {"enabled", p.checks.enabled},
      {"rows", list(p.checks.rows, [](const CheckRow& r) {
         return Json{
             {"title", r.title}, {"state", w(r.state)}, {"right", r.right}, {"text", opt(r.text)}};
       })}};
  return Json{{"memory", opt(p.memory,
                             [](const MemorySlider& m) {
                               return Json{{"min_mb", m.min_mb},
                                           {"max_mb", m.max_mb},
                                           {"recommended_mb", m.recommended_mb},
                                           {"value_mb", m.value_mb},
                                           {"step_mb", m.step_mb}};
                             })},
              {"preset", w(p.preset)},
              {"folder", folder},
              {"files", Json{{"text", paragraph(p.files.text)},
                             {"enabled", p.files.enabled},
                             {"busy", p.files.busy}}},
              {"checks", checks},
              {"report", save_state(p.report)},
              {"log_unopened", opt(p.log_unopened)},
              {"version", p.version},
              {"system", p.system},
              {"updates", p.updates}};
}

// `steps` nests two arrays, since each step is a paragraph and each paragraph is a list of spans:
// one step of two spans gives an array holding one array of two objects.
Json crash(const CrashPanel& p) {
  return Json{{"kicker", p.kicker},
              {"title", p.title},
              {"lead", p.lead},
              {"steps", list(p.steps, paragraph)},
              {"first", p.first},
              {"second", opt(p.second)},
              {"code", p.code},
              {"sign", p.sign},
              {"log", p.log},
              {"lines", list(p.lines,
                             [](const CrashLine& l) {
                               return Json{{"mark", w(l.mark)}, {"text", l.text}};
                             })},
              {"saved", save_state(p.saved)}};
}

// The strings of `what` pass through a lambda because `list` has no form without a converter. A
// card with a single choice still writes the other one, as null.
Json update(const UpdateCard& c) {
  return Json{{"look", w(c.look)},
              {"kicker", c.kicker},
              {"title", c.title},
              {"lead", c.lead},
              {"source", c.source},
              {"steps", list(c.steps, paragraph)},
              {"from", c.from},
              {"to", opt(c.to)},
              {"what", list(c.what, [](const std::string& s) { return Json(s); })},
              {"bar", opt(c.bar,
                          [](const UpdateBar& b) {
                            return Json{{"label", b.label},
                                        {"percent", b.percent},
                                        {"left", b.left},
                                        {"right", b.right}};
                          })},
              {"first", opt(c.first, update_choice)},
              {"second", opt(c.second, update_choice)},
              {"code", opt(c.code)}};
}

// Errors and banner use the same converters as the top-level `form`, so the two places keep one
// shape.
Json dialog(const AccountDialog& d) {
  return Json{{"kind", w(d.kind)},
              {"step", w(d.step)},
              {"kicker", d.kicker},
              {"title", d.title},
              {"lead", d.lead},
              {"go", d.go},
              {"cancel", d.cancel},
              {"busy", d.busy},
              {"locked", d.locked},
              {"errors", list(d.errors, field_error)},
              {"banner", opt(d.banner, banner)},
              {"note", d.note},
              {"says", opt(d.says, [](const DialogSays& s) {
                 return Json{{"title", s.title}, {"text", paragraph(s.text)}};
               })}};
}

}  // namespace

// The result holds its own copies of the strings and may outlive `v`. nlohmann stores string bytes
// as they come and checks them only in `dump`, which by default throws on invalid UTF-8.
nlohmann::ordered_json to_ordered_json(const View& v) {
  // nlohmann takes a `std::uint8_t` as an unsigned integer, not as a character, so a progress of
  // 42 is written as the number 42.
  const auto progress = [](std::uint8_t p) { return Json(p); };
  return Json{
      {"seq", v.seq},
      {"screen", w(v.screen)},
      {"version", v.version},
      {"world", opt(v.world, world)},
      {"tabs", list(v.tabs,
                    [](const Tab& t) {
                      return Json{{"title", t.title}, {"selected", t.selected}};
                    })},
      {"button", Json{{"kind", w(v.button.kind)},
                      {"label", v.button.label},
                      {"progress", opt(v.button.progress, progress)},
                      {"enabled", v.button.enabled}}},
      {"line", Json{{"title", v.line.title},
                    {"detail", v.line.detail},
                    {"act", opt(v.line.act,
                                [](const LineAct& a) {
                                  return Json{{"id", w(a.id)}, {"label", a.label}};
                                })}}},
      {"console", Json{{"led", w(v.console.led)},
                       {"state", v.console.state},
                       {"players", v.console.players},
                       {"ping", v.console.ping},
                       {"build", v.console.build}}},
      {"news",
       list(v.news,
            [](const NewsCard& n) {
              return Json{{"date", n.date}, {"day", n.day}, {"title", n.title}, {"body", n.body}};
            })},
      {"notice", opt(v.notice)},
      {"nick", opt(v.nick)},
      {"menu",
       opt(v.menu,
           [](const AccountMenu& m) {
             // Once there is a menu both rows are written; a row that cannot be used shows it by
             // `enabled`, not by a missing key.
             return Json{{"telegram", menu_row(m.telegram)}, {"password", menu_row(m.password)}};
           })},
      {"form", Json{{"on", w(v.form.on)},
                    {"busy", v.form.busy},
                    {"locked", v.form.locked},
                    {"errors", list(v.form.errors, field_error)},
                    {"banner", opt(v.form.banner, banner)}}},
      {"confirm", opt(v.confirm,
                      [](const Confirmation& c) {
                        return Json{{"title", c.title}, {"text", c.text}, {"yes", c.yes}};
                      })},
      {"dialog", opt(v.dialog, dialog)},
      {"bot", v.bot},
      {"still", v.still},
      {"settings", opt(v.settings, settings)},
      {"crash", opt(v.crash, crash)},
      {"update", opt(v.update, update)},
      {"link_unopened", opt(v.link_unopened,
                            [](const LinkNote& n) {
                              return Json{{"place", w(n.place)},
                                          {"text", n.text},
                                          {"address", std::string(n.address.view())}};
                            })},
  };
}

}  // namespace front::testing
