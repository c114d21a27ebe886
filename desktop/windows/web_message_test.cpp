// The page's messages through WebView2 as text: reading a call (its secrets taken out), the
// replies and events written back, and the addresses at which the view serves its schemes.
#include "desktop/windows/web_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace desktop::windows::web_message {
namespace {

// Pins down the text protocol between page and program by calling its pure functions on literal
// input and comparing the exact output, so no window or runtime is needed. Calls go through
// `read`, which splits a message into id, name, arguments and secrets; the writers are checked
// both as literal text and by feeding their output back to `is_json`. The remaining cases cover
// the UTF-8 and JSON checks, the mapping between addresses and schemes, and the placed script. The
// tests share just the constants here and can run in any order.
const std::vector<std::string> kSecretKeys = {"password"};

// "пароль" as the numbers of its UTF-8 bytes.
constexpr std::string_view kCyrillicBytes = "[208,191,208,176,209,128,208,190,208,187,209,140]";

// The numbers 112 and 119 are the bytes of "pw", which must turn up in the secrets and nowhere in
// the arguments' text. The field sits between two others, so taking it out must also leave a
// single comma behind.
TEST(WebMessage, ReadsACall) {
  const Received got = read(
      R"({"id":"d1:7","name":"sign_in","args":{"login":"игрок","password":[112,119],"remember":true},"frame":"f0"})",
      kSecretKeys);
  EXPECT_EQ(got.id, "d1:7");
  ASSERT_TRUE(got.message.well_formed);
  EXPECT_EQ(got.message.name, "sign_in");
  EXPECT_EQ(got.message.frame, "f0");
  EXPECT_EQ(got.message.args, R"({"login":"игрок","remember":true})");
  ASSERT_EQ(got.message.secrets.size(), 1U);
  EXPECT_EQ(got.message.secrets[0].first, "password");
  EXPECT_EQ(got.message.secrets[0].second.view(), "pw");
}

TEST(WebMessage, KeepsTheArgumentsTextAsSentOutsideTheSecrets) {
  // Keys are written again as JSON texts; values are the message's own text.
  const Received got = read(
      "{\"id\":\"x\",\"name\":\"n\",\"args\":{\"a\\\"b\": [1, {\"c\": null}], "
      "\"\\u0001\":\"\\n\"}}",
      kSecretKeys);
  ASSERT_TRUE(got.message.well_formed);
  // The spaces between members are gone while those inside the array value survive, because the
  // object is put together again around untouched value text.
  EXPECT_EQ(got.message.args, "{\"a\\\"b\":[1, {\"c\": null}],\"\\u0001\":\"\\n\"}");
  // A missing `frame` is allowed and reads as empty text.
  EXPECT_EQ(got.message.frame, "");
  EXPECT_TRUE(got.message.secrets.empty());
}

TEST(WebMessage, TakesOnlyWellFormedSecrets) {
  struct Case {
    std::string_view value;
    std::optional<std::string_view> secret;  // none: the field becomes null
  };
  // The zero-byte row gives its length explicitly, since a view built from the bare literal would
  // stop at the zero and be empty. `[1e2]` equals 100 and so lies in range, yet is refused: a byte
  // has to be written in plain digits.
  const Case cases[] = {
      {"[112,119]", "pw"},
      {"[ 112 , 119 ]", "pw"},
      {"[]", ""},
      {kCyrillicBytes, "пароль"},
      {"[0]", std::string_view("\0", 1)},
      {"[256]", std::nullopt},
      {"[-1]", std::nullopt},
      {"[1.5]", std::nullopt},
      {"[1e2]", std::nullopt},
      {"[\"p\"]", std::nullopt},
      {"[[112]]", std::nullopt},
      {"[null]", std::nullopt},
      {"[255]", std::nullopt},          // no UTF-8
      {"[208]", std::nullopt},          // a character cut short
      {"[192,128]", std::nullopt},      // an overlong form
      {"[237,160,128]", std::nullopt},  // a surrogate
  };
  for (const Case& c : cases) {
    // The extra member `k` shows that the rest of the arguments survives whether the secret is
    // taken or nulled.
    const std::string json =
        R"({"id":"i","name":"n","args":{"password":)" + std::string(c.value) + R"(,"k":1}})";
    const Received got = read(json, kSecretKeys);
    SCOPED_TRACE(std::string(c.value));
    ASSERT_TRUE(got.message.well_formed);
    if (c.secret) {
      EXPECT_EQ(got.message.args, R"({"k":1})");
      ASSERT_EQ(got.message.secrets.size(), 1U);
      EXPECT_EQ(got.message.secrets[0].second.view(), *c.secret);
    } else {
      // A malformed array still leaves the call well-formed; the null keeps the key visible to the
      // command without repeating the numbers sent.
      EXPECT_EQ(got.message.args, R"({"password":null,"k":1})");
      EXPECT_TRUE(got.message.secrets.empty());
    }
  }
}

TEST(WebMessage, LeavesOtherSecretFieldsAndOtherKeysAlone) {
  // A password sent as a text stays, for the command to refuse as no byte list; an array under
  // another key is no secret.
  const Received got =
      read(R"({"id":"i","name":"n","args":{"password":"pw","bytes":[1,2]}})", kSecretKeys);
  ASSERT_TRUE(got.message.well_formed);
  EXPECT_EQ(got.message.args, R"({"password":"pw","bytes":[1,2]})");
  EXPECT_TRUE(got.message.secrets.empty());
}

TEST(WebMessage, RefusesWhatIsNoCall) {
  struct Case {
    std::string_view json;
    std::string_view id;  // what the refusal can still be sent to
  };
  // The id survives when the text is sound JSON with one text `id` but another part breaks the
  // rules, so the page can still be refused. It is emptied when the id is missing, repeated or no
  // text, and also when the JSON breaks later on, even though a good id was already passed, as
  // with `[01]`.
  const Case cases[] = {
      {"", ""},
      {"null", ""},
      {"\"text\"", ""},
      {"[1,2]", ""},
      {R"({"id":"i","name":"n","args":{}} x)", ""},
      {R"({"id":"i","name":"n","args":{},"id":"j"})", ""},
      {R"({"name":"n","args":{}})", ""},
      {R"({"id":7,"name":"n","args":{}})", ""},
      {R"({"id":"i","args":{}})", "i"},
      {R"({"id":"i","name":5,"args":{}})", "i"},
      {R"({"id":"i","name":"n"})", "i"},
      {R"({"id":"i","name":"n","args":[]})", "i"},
      {R"({"id":"i","name":"n","args":null})", "i"},
      {R"({"id":"i","name":"n","args":{},"frame":1})", "i"},
      {R"({"id":"i","name":"n","args":{"a":1,"a":2}})", "i"},
      {R"({"id":"i","name":"n","args":{"a":1,"b":2,"c":3,"a":4}})", "i"},
      {R"({"id":"i","name":"n","args":{"password":[112],"password":[119]}})", "i"},
      // No JSON at all, although the engine only ever sends JSON.
      {R"({"id":"i","name":"n","args":{"password":[01]}})", ""},
      {R"({"id":"i","name":"n","args":{"password":[112,]}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    const Received got = read(c.json, kSecretKeys);
    EXPECT_FALSE(got.message.well_formed);
    EXPECT_EQ(got.id, c.id);
    // Nothing half-read may remain: in the row with two passwords the first one is valid by
    // itself, yet no secret may come out.
    EXPECT_TRUE(got.message.name.empty());
    EXPECT_TRUE(got.message.args.empty());
    EXPECT_TRUE(got.message.secrets.empty());
  }
}

TEST(WebMessage, WritesRepliesAndEventsAsValues) {
  EXPECT_EQ(reply_value("d:1", R"({"a":[1]})"), R"({"reply":"d:1","value":{"a":[1]}})");
  EXPECT_EQ(reply_refusal("d:2", "no \"view\"\n"),
            R"({"reply":"d:2","error":"no \"view\"\u000a"})");
  // A payload that would close a script's string or tag stays one text value.
  EXPECT_EQ(event("view", R"({"t":"</script>\\"})"),
            R"({"event":"view","payload":"{\"t\":\"</script>\\\\\"}"})");
  EXPECT_EQ(json_string(std::string_view("a\0\x1f\x7f", 4)), "\"a\\u0000\\u001f\x7f\"");
  for (const std::string& written :
       {reply_value("x", "null"), reply_refusal("x", "y"), event("e", "p")}) {
    EXPECT_TRUE(is_json(written)) << written;
  }
}

TEST(WebMessage, KnowsOneJsonValue) {
  struct Case {
    std::string_view json;
    bool one;
  };
  const Case cases[] = {{"null", true},       {" {\"a\":[1,2.5e3]} ", true},
                        {"\"x\"", true},      {"", false},
                        {"1 2", false},       {"{", false},
                        {"undefined", false}, {"{\"a\":1,}", false},
                        {"'x'", false}};
  for (const Case& c : cases) EXPECT_EQ(is_json(c.json), c.one) << c.json;
}

TEST(WebMessage, KnowsUtf8) {
  struct Case {
    std::string_view text;
    bool utf8;
  };
  // `c0 af` is an overlong "/", `ed a0 80` encodes the surrogate U+D800, and `f4 90 80 80` would
  // be U+110000, one past the last code point. In `a\xd0z` a lead byte is followed by a letter
  // instead of a continuation byte.
  const Case cases[] = {
      {"", true},          {"Ортег", true},         {"\xf0\x9f\x8e\xae", true},  {"\xff", false},
      {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xd0", false},
      {"a\xd0z", false}};
  for (const Case& c : cases) EXPECT_EQ(is_utf8(c.text), c.utf8) << c.text;
}

TEST(WebMessage, FindsTheSchemeOfAnAddress) {
  const std::vector<std::string> schemes = {"orteg", "art"};
  struct Case {
    std::string_view uri;
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> path;
  };
  // Path and scheme are judged separately: an address at a foreign host, or with a port or user,
  // has no scheme here but still yields its path. A slash after "?" or "#" starts no path.
  const Case cases[] = {
      {"http://orteg.localhost/index.html", "orteg", "/index.html"},
      {"HTTP://Orteg.LocalHost/a/b?c#d", "orteg", "/a/b"},
      {"http://orteg.localhost", "orteg", std::nullopt},
      {"http://orteg.localhost?x=/y", "orteg", std::nullopt},
      {"http://art.localhost/0a1b", "art", "/0a1b"},
      {"http://art.localhost#/x", "art", std::nullopt},
      {"http://orteg.localhost:80/index.html", std::nullopt, "/index.html"},
      {"http://orteg.localhost.example.com/", std::nullopt, "/"},
      {"http://user@orteg.localhost/", std::nullopt, "/"},
      {"http://x.orteg.localhost/", std::nullopt, "/"},
      {"https://orteg.localhost/", std::nullopt, "/"},
      {"http://localhost/", std::nullopt, "/"},
      {"orteg://page/index.html", std::nullopt, "/index.html"},
      {"http://orteg.localhos/", std::nullopt, "/"},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uri));
    const auto scheme = scheme_at(c.uri, schemes);
    // The result is turned into an optional view so both sides compare as one type; the view
    // points into `scheme`, which lives to the end of the loop body.
    EXPECT_EQ(scheme ? std::optional<std::string_view>(*scheme) : std::nullopt, c.scheme);
    const auto path = path_of(c.uri);
    EXPECT_EQ(path ? std::optional<std::string_view>(*path) : std::nullopt, c.path);
  }
  EXPECT_EQ(origin_of("art"), "http://art.localhost");
}

TEST(WebMessage, PlacesTheScriptInTheTopFrameOnly) {
  const std::string placed = placed_script("window.__shell = 1;");
  EXPECT_TRUE(placed.starts_with("if (window.top === window) {\n")) << placed;
  const auto channel = placed.find("chrome.webview");
  const auto script = placed.find("window.__shell = 1;");
  ASSERT_NE(channel, std::string::npos);
  // Needed before the order check: `npos` is the largest value, so a missing script would
  // otherwise pass as coming after the channel.
  ASSERT_NE(script, std::string::npos);
  EXPECT_LT(channel, script);
  // The line break before the closing brace matters: a script ending in a `//` comment would
  // otherwise swallow the brace.
  EXPECT_TRUE(placed.ends_with("window.__shell = 1;\n}\n")) << placed;
}

}  // namespace
}  // namespace desktop::windows::web_message
