/*
 * Checks the channel's rules from outside, mostly with tables of inputs and expected results.
 * Addresses are tried in both scheme forms by passing the form explicitly, while routing reads the
 * form of the build, so its tests make their page address with page_address() to hold on either
 * system. The token and address rewriting run on the real shell script, which ties the constants
 * in the channel's code to the text the script holds. The refusal texts are spelled out again
 * here, so a change of wording has to be made in both places.
 */
#include "app/channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/shell_script.h"

namespace app::channel {
namespace {

TEST(Channel, PageAddresses) {
  constexpr SchemeForm kOwn = SchemeForm::kOwnScheme;
  constexpr SchemeForm kHost = SchemeForm::kLocalHost;
  struct AddressCase {
    SchemeForm form;
    std::string_view uri;
    bool page;
  };
  const AddressCase cases[] = {
      {kOwn, "orteg://page/index.html", true},
      {kOwn, "orteg://page", true},
      {kOwn, "orteg://page/", true},
      {kOwn, "ORTEG://page/index.html", true},
      {kOwn, "orteg://page?x", true},
      {kOwn, "orteg://page#x", true},
      {kOwn, "orteg://PAGE/index.html", false},
      {kOwn, "orteg://page.evil/index.html", false},
      {kOwn, "orteg://pages/index.html", false},
      {kOwn, "orteg://user@page/index.html", false},
      {kOwn, "orteg://page:80/index.html", false},
      {kOwn, "orteg:page/index.html", false},
      {kOwn, "orteg:/page/index.html", false},
      {kOwn, "art://page/index.html", false},
      {kOwn, "https://page/index.html", false},
      {kOwn, "file:///orteg/page/index.html", false},
      {kOwn, "about:blank", false},
      {kOwn, "", false},
      // The other form's page is no page here.
      {kOwn, "http://orteg.localhost/index.html", false},
      {kHost, "http://orteg.localhost/index.html", true},
      {kHost, "http://orteg.localhost", true},
      {kHost, "HTTP://orteg.localhost/", true},
      {kHost, "http://orteg.localhost?x", true},
      {kHost, "http://orteg.localhost#x", true},
      {kHost, "orteg://page/index.html", false},
      {kHost, "https://orteg.localhost/index.html", false},
      {kHost, "http://art.localhost/index.html", false},
      {kHost, "http://localhost/index.html", false},
      {kHost, "http://orteg.localhost.evil.test/index.html", false},
      {kHost, "http://x.orteg.localhost/index.html", false},
      {kHost, "http://evil.test/orteg.localhost", false},
      {kHost, "http://user@orteg.localhost/index.html", false},
      {kHost, "http://orteg.localhost:80/index.html", false},
      {kHost, "http:/orteg.localhost/index.html", false},
      {kHost, "about:blank", false},
      {kHost, "", false},
  };
  for (const AddressCase& c : cases) {
    EXPECT_EQ(is_page_address(c.uri, c.form), c.page)
        << c.uri << (c.form == kOwn ? " (own scheme)" : " (local host)");
  }
  EXPECT_EQ(page_address("index.html", kOwn), "orteg://page/index.html");
  EXPECT_EQ(page_address("index.html", kHost), "http://orteg.localhost/index.html");
  EXPECT_EQ(page_origin(kOwn), "orteg://page");
  // The view serves the page's scheme `s` at "http://s.localhost".
  EXPECT_EQ(page_origin(kHost), "http://" + std::string(kPageScheme) + ".localhost");
  // The program's own form, the one its view answers.
  EXPECT_TRUE(is_page_address(page_address("index.html")));
  // Both sides go through the default argument's value, so this holds for whichever form the build
  // has.
  EXPECT_EQ(page_origin(), page_origin(kSchemeForm));
}

struct Case {
  std::string_view window;
  std::string_view uri;
  std::string_view name;
  // An empty optional and a default Route{} differ: the first expects a refusal, the second
  // expects the message to pass on as a program command.
  std::optional<Route> route;  // none: refused with `refusal`
  std::string_view refusal;
  // True by default, unlike Sender's own flag, so that only the rows about a frame without the
  // token have to name it.
  bool main_frame = true;  // the message carried the window's frame token
};

TEST(Channel, MessagesReachOnlyWhatTheirSenderMay) {
  // The page as the view of the system the program is built for shows it, and as the other shows
  // it.
  const std::string page = page_address("index.html");
  // The form this build does not use. Its address is a valid page address elsewhere, yet route()
  // must refuse it here with the origin text.
  const std::string other_form =
      page_address("index.html", kSchemeForm == SchemeForm::kOwnScheme ? SchemeForm::kLocalHost
                                                                       : SchemeForm::kOwnScheme);
  // The table's rows hold views into `page` and `other_form`, so both strings have to outlive
  // `cases`.
  const std::string_view kPage = page;
  constexpr std::string_view kNotMain =
      "the page's channel takes messages only from the window \"main\"";
  constexpr std::string_view kNotPage =
      "the page's channel takes messages only from the page's own origin";
  constexpr std::string_view kNotMainFrame =
      "the page's channel takes messages only from the page's main frame";
  // Commands are listed without the "shell:" prefix, as route() compares them after cutting it
  // off.
  const Permission permissions[] = {
      {"listen", "main"}, {"unlisten", "main"}, {"start_dragging", "main"}};
  // The last rows break two rules at once and so fix the order of the checks: the window "other"
  // without a token is still told about the window, and a foreign address without a token about
  // the origin. "shell:" alone leaves an empty command name, so its refusal ends in the space
  // after "command".
  const Case cases[] = {
      {"main", kPage, "view", Route{}, ""},
      {"main", kPage, "anything_else", Route{}, ""},
      {"main", kPage, "shell:listen", Route{true, ShellCommand::kListen}, ""},
      {"main", kPage, "shell:unlisten", Route{true, ShellCommand::kUnlisten}, ""},
      {"main", kPage, "shell:start_dragging", Route{true, ShellCommand::kStartDragging}, ""},
      {"main", kPage, "shell:set_title", std::nullopt,
       "the page may not call the shell command set_title"},
      {"main", kPage, "shell:", std::nullopt, "the page may not call the shell command "},
      {"main", kPage, "shell:Listen", std::nullopt,
       "the page may not call the shell command Listen"},
      {"other", kPage, "view", std::nullopt, kNotMain},
      {"other", kPage, "shell:listen", std::nullopt, kNotMain},
      {"main", "https://other.test/", "view", std::nullopt, kNotPage},
      {"main", "https://other.test/", "shell:listen", std::nullopt, kNotPage},
      {"main", "", "view", std::nullopt, kNotPage},
      {"main", other_form, "view", std::nullopt, kNotPage},
      // A frame within the page: the handler is there, the token is not.
      {"main", kPage, "view", std::nullopt, kNotMainFrame, false},
      {"main", kPage, "shell:listen", std::nullopt, kNotMainFrame, false},
      {"main", kPage, "shell:set_title", std::nullopt, kNotMainFrame, false},
      {"other", kPage, "view", std::nullopt, kNotMain, false},
      {"main", "https://other.test/", "view", std::nullopt, kNotPage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + std::string(c.uri) + " " + std::string(c.name));
    const auto got = route({c.window, c.uri, c.main_frame}, c.name, permissions);
    if (c.route) {
      // The assertion leaves the test on failure, so the lines below never read a missing route.
      // The error text is evaluated only when the assertion fails, which is when an error exists.
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(got->shell, c.route->shell);
      // For a program command the `command` field keeps its default and means nothing, so it is
      // not compared.
      if (c.route->shell) {
        EXPECT_EQ(got->command, c.route->command);
      }
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.refusal);
    }
  }
}

TEST(Channel, AShellCommandNeedsItsPermissionForTheWindow) {
  // The second permission names a command the shell knows but another window. It must not help
  // "main", which shows that command and window have to match in the same entry.
  const Permission listen_only[] = {{"listen", "main"}, {"start_dragging", "other"}};
  // An empty file name gives the origin with a closing "/", which still counts as the page.
  const std::string page = page_address("");
  EXPECT_TRUE(route({"main", page, true}, "shell:listen", listen_only).has_value());
  EXPECT_FALSE(route({"main", page, true}, "shell:unlisten", listen_only).has_value());
  EXPECT_FALSE(route({"main", page, true}, "shell:start_dragging", listen_only).has_value());
}

TEST(Channel, FrameTokens) {
  const std::string token = new_frame_token();
  // Has to be an assertion: the cases below cut and change the token by position, and back() needs
  // at least one character.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_NE(new_frame_token(), token) << "each window has its own";

  const std::string longer = token + "0";
  std::string last_differs = token;
  // Whatever the last digit is, this picks another one, so the length stays 32 and only the final
  // character differs.
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  // Only `last_differs` gets as far as the byte comparison; the other pairs fail on an empty own
  // token or on unequal lengths, such as 31 or 33 against 32. The placeholder itself, with or
  // without its quotes, must not pass as a token either.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"", token},
      {token, ""},
      {std::string_view(token).substr(0, 31), token},
      {longer, token},
      {last_differs, token},
      {"'orteg-frame-token'", token},
      {"orteg-frame-token", token},
  };
  EXPECT_TRUE(same_token(token, token));
  for (const auto& [sent, own] : cases) {
    EXPECT_FALSE(same_token(sent, own)) << "sent " << sent << " own " << own;
  }
}

TEST(Channel, TheShellScriptCarriesTheWindowsToken) {
  const std::string_view script = shell_script::text();
  const std::size_t at = script.find(kFrameTokenPlaceholder);
  ASSERT_NE(at, std::string_view::npos);
  // Starting at `at + 1` skips the first hit. script_with_frame_token() replaces only the first
  // one, so a second would stay in the script as it is.
  EXPECT_EQ(script.find(kFrameTokenPlaceholder, at + 1), std::string_view::npos) << "once only";
  const std::string token = new_frame_token();
  const std::string placed = script_with_frame_token(script, token);
  EXPECT_EQ(placed.find(kFrameTokenPlaceholder), std::string::npos);
  EXPECT_NE(placed.find("'" + token + "'"), std::string::npos);
  // The 19 characters of the placeholder, quotes included, give way to 32 digits and two quotes,
  // so the script grows by 15 and nothing else in it may change.
  EXPECT_EQ(placed.size(), script.size() - kFrameTokenPlaceholder.size() + token.size() + 2);
}

// shell.js's `address()`: the scheme's own form as the script holds it, the plain-HTTP form
// exactly as the page's browser tests (page_test/host.mjs) rewrite it for the Windows mark.
TEST(Channel, TheShellScriptGivesTheViewsAddresses) {
  // The whole line, although the channel replaces only the part after "const address = ". This
  // also pins the name the function is assigned to.
  constexpr std::string_view kOwnLine =
      "const address = (hash, scheme) => `${scheme}://localhost/${hash}`;";
  constexpr std::string_view kHostLine =
      "const address = (hash, scheme) => `http://${scheme}.localhost/${hash}`;";
  const std::string_view script = shell_script::text();
  const std::size_t at = script.find(kOwnLine);
  ASSERT_NE(at, std::string_view::npos);
  EXPECT_EQ(script.find(kOwnLine, at + 1), std::string_view::npos) << "once only";

  EXPECT_EQ(script_with_address_form(script, SchemeForm::kOwnScheme), script);
  const std::string windows = script_with_address_form(script, SchemeForm::kLocalHost);
  EXPECT_EQ(windows.find(kOwnLine), std::string::npos);
  // The replaced part begins after "const address = ", which both lines share, so the new line
  // starts where the old one did.
  EXPECT_EQ(windows.find(kHostLine), at);
  // The plain-HTTP line is five characters longer; a different total would mean that something
  // besides this line was changed.
  EXPECT_EQ(windows.size(), script.size() - kOwnLine.size() + kHostLine.size());
  // The token still finds its place in either.
  EXPECT_NE(windows.find(kFrameTokenPlaceholder), std::string::npos);
}

}  // namespace
}  // namespace app::channel
