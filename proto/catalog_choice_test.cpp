/*
 * Checks how one catalog is chosen among several signed copies and how the sequences remembered
 * from earlier choices hold back older ones. The tests build catalogs from a sample document, sign
 * them with keys made from fixed seeds, and hand the text to choose_catalog. The fixture's refresh
 * then feeds a picked catalog to remember_sequences, as a later choice depends on what that
 * stored. The result is flattened to a single line holding the verdict and the problems in order,
 * so a table row can compare a whole outcome as one string.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/catalog.h"
#include "proto/testing/catalog_sample.h"
#include "proto/testing/catalog_signer.h"

namespace proto {
namespace {

using nlohmann::ordered_json;
using testing::CatalogSigner;
using testing::compact;
using testing::envelope;
using testing::sample_catalog;
using testing::sign_catalog;
using testing::test_seed;

std::string origin_text(const CopyOrigin& origin) {
  // The index is dereferenced only when the origin is not the first copy. It counts from zero, so
  // the second list entry reads "list 1".
  return origin.is_first() ? "first" : fmt::format("list {}", *origin.list_index);
}

std::string kind_text(const CatalogProblemKind& kind) {
  // One overload for each alternative and no catch-all, so a new kind of problem stops this from
  // compiling until it is given a text here.
  struct Namer {
    std::string operator()(const CatalogError::TooLarge&) const { return "TooLarge"; }
    std::string operator()(const CatalogError::Malformed&) const { return "Malformed"; }
    std::string operator()(const CatalogError::NoValidSignature&) const {
      return "NoValidSignature";
    }
    std::string operator()(const CatalogError::DoesNotParse& k) const {
      // The parser's message is kept in full, so the expected lines also pin the line and column
      // it reports.
      return "DoesNotParse " + k.message;
    }
    std::string operator()(const CatalogError::UnknownFormat& k) const {
      // Shows the format, then the sequence: "2/11", or "2/none" when the copy had no readable
      // sequence.
      return fmt::format("UnknownFormat {}/{}", k.format,
                         k.sequence ? std::to_string(*k.sequence) : "none");
    }
    std::string operator()(const CatalogError::BreaksRules& k) const {
      return "BreaksRules " + k.path;
    }
    std::string operator()(const CatalogProblem::Stale&) const { return "Stale"; }
    std::string operator()(const CatalogProblem::Conflicting&) const { return "Conflicting"; }
  };
  return std::visit(Namer{}, kind);
}

// One line for a choice: the verdict, then every problem in order.
std::string describe(const CatalogChoice& choice) {
  std::string out;
  if (const auto* picked = std::get_if<CatalogChoice::Picked>(&choice.result)) {
    out = fmt::format("picked {} ({})", origin_text(picked->origin),
                      picked->catalog.catalog.sequence);
  } else if (std::holds_alternative<CatalogChoice::NewerFormat>(choice.result)) {
    out = "newer format";
  } else {
    // std::get throws if the result holds some other alternative, so a fourth kind of result fails
    // the test rather than being described as "none usable".
    const auto& none = std::get<CatalogChoice::NoneUsable>(choice.result);
    out = none.list_copy_unsigned ? "none usable, list unsigned" : "none usable";
  }
  // The order is the order of recording, not of the copies. A copy that was best for a while gets
  // its Stale entry only when a later copy replaces it.
  for (const CatalogProblem& p : choice.problems()) {
    out += fmt::format("; {} {}", origin_text(p.origin), kind_text(p.kind));
  }
  return out;
}

// Two signers have their public keys in keys_, and a third is left out so that its valid
// signatures do not count. The helpers are const: what a test remembers lives in its own map,
// never in the fixture.
class CatalogChoiceTest : public ::testing::Test {
 protected:
  CatalogChoiceTest() {
    keys_.add(a_.public_key());
    keys_.add(b_.public_key());
  }

  // A usable catalog of `sequence` signed by `signer`; `variant` changes its bytes.
  std::string copy(std::uint64_t sequence, const CatalogSigner* signer = nullptr,
                   int variant = 0) const {
    ordered_json doc = sample_catalog(sequence);
    // Variant 0 leaves the sample as it is. Another number replaces the notice, which gives
    // different bytes under the same sequence, the condition for a Conflicting problem.
    if (variant) doc["launcher"]["notice"] = fmt::format("Выпуск {}", variant);
    // A null signer stands for a_, so most cases need to name only a sequence.
    return sign_catalog(compact(doc), signer ? *signer : a_);
  }

  // A catalog of format 2 (none when `sequence` is none), signed by a trusted key.
  std::string newer(std::optional<std::uint64_t> sequence) const {
    // "servers" is an object here, where format 1 has an array. The expected UnknownFormat shows
    // that the format is judged before the rest of the shape can fail.
    ordered_json doc = {{"format", 2}, {"servers", {{"shape", "new"}}}};
    if (sequence) doc["sequence"] = *sequence;
    return sign_catalog(compact(doc), a_);
  }

  // The refresh cycle: choose, and when a catalog is picked remember its signers' sequences.
  std::string refresh(RememberedSequences& remembered, std::optional<std::string_view> first,
                      const std::vector<std::string>& list) const {
    // The snapshot is compared after the choice and before remember_sequences, the one step here
    // that may change the map.
    const RememberedSequences before = remembered;
    const CatalogChoice choice = catalog::choose_catalog(keys_, remembered, first, list);
    EXPECT_EQ(remembered, before) << "the choice itself never changes the remembered sequences";
    // With no picked catalog the map stays as it was, so a refused copy cannot raise the floor.
    if (const auto* picked = std::get_if<CatalogChoice::Picked>(&choice.result)) {
      catalog::remember_sequences(remembered, picked->catalog);
    }
    return describe(choice);
  }

  // The map is taken by value, so what refresh remembers is dropped on return and each call starts
  // from the floor its caller gave.
  std::string choose(std::optional<std::string_view> first, const std::vector<std::string>& list,
                     RememberedSequences remembered = {}) const {
    return refresh(remembered, first, list);
  }

  const CatalogSigner a_{test_seed(1)};
  const CatalogSigner b_{test_seed(2)};
  const CatalogSigner untrusted_{test_seed(3)};
  TrustedKeys keys_;
};

// Each case starts with a_ remembered at sequence 10, which makes the floor 10. The verdict and
// the map afterwards are both checked, since a copy could be refused and still have moved a
// sequence.
TEST_F(CatalogChoiceTest, AttacksAndDamageNeitherWinNorMoveTheSequences) {
  const std::string legit = copy(10);
  const std::string payload = compact(sample_catalog(10));
  std::string upper = a_.key_id();
  // The cast to unsigned char matters because std::toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const CatalogSig good = a_.sign(payload);
  // The same valid signature nine times: the signatures are good, and their number alone makes the
  // envelope Malformed.
  const std::vector<CatalogSig> nine(9, good);
  std::string oversize = legit;
  // Padding with spaces to one byte past the limit leaves the signed content intact, so size is
  // the only reason to refuse it.
  oversize.resize(catalog::kMaxFileSize + 1, ' ');

  struct Case {
    std::string name;
    // The case owns its text. choose_catalog receives a string_view of it, so the case must
    // outlive the call.
    std::optional<std::string> first;
    std::vector<std::string> list;
    std::string verdict;
    RememberedSequences remembered_after;
  };
  const RememberedSequences start = {{a_.key_id(), 10}};
  // In the row for newer format 11, the first copy becomes best with 10, then 11 passes the floor
  // and is noted as unreadable; since 10 <= 11, the verdict is "newer format". A tie at 10 ends
  // the same way. Without a sequence the copy counts as the largest 64-bit value and so beats even
  // 50. In the last row b_'s 11 replaces the first copy, and only b_ is remembered at 11.
  const Case cases[] = {
      {"older sequence alone", std::nullopt, {copy(9)}, "none usable; list 0 Stale", start},
      {"older sequence beside the kept copy",
       legit,
       {copy(9)},
       "picked first (10); list 0 Stale",
       start},
      {"older sequence by the other trusted key",
       std::nullopt,
       {copy(9, &b_)},
       "none usable; list 0 Stale",
       start},
      {"equal sequence, other bytes",
       legit,
       {copy(10, &a_, 1)},
       "picked first (10); list 0 Conflicting",
       start},
      {"identical copies are merged silently",
       legit,
       {legit, envelope(payload, {{good}})},
       "picked first (10)",
       start},
      {"identical payload, envelope signed by both keys",
       legit,
       {envelope(payload, {{b_.sign(payload), good}})},
       "picked first (10)",
       start},
      {"newer format with a newer sequence",
       legit,
       {newer(11)},
       "newer format; list 0 UnknownFormat 2/11",
       start},
      {"newer format with the same sequence",
       legit,
       {newer(10)},
       "newer format; list 0 UnknownFormat 2/10",
       start},
      {"newer format without a sequence",
       copy(50),
       {newer(std::nullopt)},
       "newer format; list 0 UnknownFormat 2/none",
       start},
      {"newer format below the floor", legit, {newer(9)}, "picked first (10); list 0 Stale", start},
      {"oversize copy", legit, {oversize}, "picked first (10); list 0 TooLarge", start},
      {"nine signatures",
       std::nullopt,
       {envelope(payload, nine)},
       "none usable; list 0 Malformed",
       start},
      {"forged newer catalog by an untrusted key",
       legit,
       {copy(1000, &untrusted_)},
       "picked first (10); list 0 NoValidSignature",
       start},
      {"untrusted key alone",
       std::nullopt,
       {copy(11, &untrusted_)},
       "none usable, list unsigned; list 0 NoValidSignature",
       start},
      {"upper-case key id",
       std::nullopt,
       {envelope(payload, {{{upper, good.sig}}})},
       "none usable, list unsigned; list 0 NoValidSignature",
       start},
      {"valid signature over other bytes",
       std::nullopt,
       {envelope(compact(sample_catalog(11)), {{good}})},
       "none usable, list unsigned; list 0 NoValidSignature",
       start},
      {"bad Base64 signature",
       std::nullopt,
       {envelope(payload, {{{a_.key_id(), good.sig.substr(0, 86)}}})},
       "none usable, list unsigned; list 0 NoValidSignature",
       start},
      {"a copy exactly at the floor is accepted",
       std::nullopt,
       {legit},
       "picked list 0 (10)",
       start},
      {"a newer copy by the other key raises only its own sequence",
       legit,
       {copy(11, &b_)},
       "picked list 0 (11); first Stale",
       {{a_.key_id(), 10}, {b_.key_id(), 11}}},
  };
  for (const Case& c : cases) {
    // A fresh map for each case, because a picked catalog changes it and would shift the floor of
    // the next case.
    RememberedSequences remembered = start;
    EXPECT_EQ(refresh(remembered, c.first, c.list), c.verdict) << c.name;
    EXPECT_EQ(remembered, c.remembered_after) << c.name;
  }
}

// Nothing is remembered here, so the floor is 0 and a Stale entry can come only from comparing
// copies with each other.
TEST_F(CatalogChoiceTest, BestCopyAndTheOrderOfProblems) {
  struct Case {
    std::optional<std::string> first;
    std::vector<std::string> list;
    std::string verdict;
  };
  // For 4, 7, 5 the 4 is best at first, the 7 replaces it and records list 0 as Stale, then the 5
  // is below 7 and records list 2. An unreadable 9 blocks a usable 8 or 9 but not a 10, though it
  // is still reported. An unsigned first copy does not set the "list unsigned" mark; only a list
  // copy does.
  const Case cases[] = {
      {copy(5), {}, "picked first (5)"},
      {copy(5), {copy(5)}, "picked first (5)"},
      {copy(5), {copy(6)}, "picked list 0 (6); first Stale"},
      {copy(6), {copy(5), copy(5)}, "picked first (6); list 0 Stale; list 1 Stale"},
      {std::nullopt, {copy(4), copy(7), copy(5)}, "picked list 1 (7); list 0 Stale; list 2 Stale"},
      {std::nullopt, {copy(7), copy(7, &a_, 1)}, "picked list 0 (7); list 1 Conflicting"},
      // Among identical copies the earliest stays, even when a later one conflicts with it.
      {std::nullopt,
       {copy(7, &a_, 1), copy(7), copy(7, &a_, 1)},
       "picked list 0 (7); list 1 Conflicting"},
      {std::nullopt,
       {copy(7, &a_, 1), copy(8), copy(8, &a_, 1)},
       "picked list 1 (8); list 0 Stale; list 2 Conflicting"},
      {std::nullopt, {newer(9), copy(8)}, "newer format; list 0 UnknownFormat 2/9"},
      {std::nullopt, {copy(9), newer(9)}, "newer format; list 1 UnknownFormat 2/9"},
      {std::nullopt, {copy(10), newer(9)}, "picked list 0 (10); list 1 UnknownFormat 2/9"},
      {std::nullopt,
       {newer(3), newer(12), copy(11)},
       "newer format; list 0 UnknownFormat 2/3; list 1 UnknownFormat 2/12"},
      {std::nullopt,
       {newer(std::nullopt), copy(999999)},
       "newer format; list 0 UnknownFormat 2/none"},
      {sign_catalog("{", a_),
       {"", copy(3)},
       "picked list 1 (3); first DoesNotParse EOF while parsing an object at line 1 column 1; "
       "list 0 Malformed"},
      {copy(5, &untrusted_), {}, "none usable; first NoValidSignature"},
      {copy(5, &untrusted_),
       {copy(5, &untrusted_)},
       "none usable, list unsigned; first NoValidSignature; list 0 NoValidSignature"},
      {std::nullopt, {}, "none usable"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // These cases have no names, so the index identifies the failing one.
    EXPECT_EQ(choose(cases[i].first, cases[i].list), cases[i].verdict) << "case " << i;
  }
}

// The floor is the highest remembered sequence among entries whose text resolves to a key in
// keys_. Other entries are skipped, not refused, so a stray 99 does not lock out usable catalogs.
TEST_F(CatalogChoiceTest, FloorComesOnlyFromTrustedKeyIds) {
  std::string upper = a_.key_id();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // With a_ at 10 and b_ at 12 the floor is 12. With untrusted_ at 99 and a_ at 4 it is 4.
  const std::pair<RememberedSequences, std::uint64_t> cases[] = {
      {{}, 0},
      {{{a_.key_id(), 10}}, 10},
      {{{a_.key_id(), 10}, {b_.key_id(), 12}}, 12},
      {{{untrusted_.key_id(), 99}, {a_.key_id(), 4}}, 4},
      {{{"not a key id", 99}}, 0},
      {{{upper, 99}}, 0},
      {{{a_.key_id() + "0", 99}}, 0},
  };
  for (const auto& [remembered, floor] : cases) {
    EXPECT_EQ(catalog::catalog_floor(remembered, keys_), floor);
  }

  // The floor is shared by the keys: b_ has no entry of its own, yet its copy of 9 is stale
  // because a_ reached 10.
  EXPECT_EQ(choose(std::nullopt, {copy(9), copy(9, &b_)}, {{a_.key_id(), 10}}),
            "none usable; list 0 Stale; list 1 Stale");
  EXPECT_EQ(choose(std::nullopt, {copy(10)}, {{a_.key_id(), 10}}), "picked list 0 (10)");
  EXPECT_EQ(choose(std::nullopt, {copy(1)}, {{untrusted_.key_id(), 99}, {"x", 99}}),
            "picked list 0 (1)");
  // A newer format below the floor is dropped before it can count as the newest, so the verdict is
  // "none usable" and not "newer format".
  EXPECT_EQ(choose(std::nullopt, {newer(3)}, {{b_.key_id(), 5}}), "none usable; list 0 Stale");
}

TEST_F(CatalogChoiceTest, PickedCopyIsReturnedWhole) {
  const std::string chosen = copy(8, &b_);
  // The vector is a temporary that ends with this statement, while the result is read below, so
  // the result must not point into the copies.
  const CatalogChoice choice =
      catalog::choose_catalog(keys_, {}, std::nullopt, std::vector<std::string>{copy(7), chosen});
  const auto& picked = std::get<CatalogChoice::Picked>(choice.result);
  EXPECT_EQ(picked.origin, CopyOrigin::list(1));
  // Verifying the same text again gives the expected value, which shows that nothing was lost when
  // the catalog was moved through the choice.
  EXPECT_EQ(picked.catalog, *catalog::verify_catalog(chosen, keys_));
  EXPECT_THAT(choice.problems(),
              ::testing::ElementsAre(CatalogProblem{CopyOrigin::list(0), CatalogProblem::Stale{}}));
}

// The catalog has sequence 12 and two signers. a stays at 15, the larger value; b has no entry, so
// one is created at 0 and raised to 12. Entries that belong to no signer stay untouched, even
// those that are not valid key ids.
TEST(RememberSequences, RaisesSignersOnlyAndNeverLowers) {
  const CatalogSigner a(test_seed(1));
  const CatalogSigner b(test_seed(2));
  TrustedKeys keys;
  keys.add(a.public_key());
  keys.add(b.public_key());
  const std::string payload = compact(sample_catalog(12));
  auto verified =
      catalog::verify_catalog(envelope(payload, {{a.sign(payload), b.sign(payload)}}), keys);
  ASSERT_TRUE(verified);

  RememberedSequences remembered = {{a.key_id(), 15}, {"c", 3}, {"not even an id", 1}};
  catalog::remember_sequences(remembered, *verified);
  EXPECT_EQ(remembered, (RememberedSequences{
                            {a.key_id(), 15}, {b.key_id(), 12}, {"c", 3}, {"not even an id", 1}}));
  // Remembering the same catalog again changes nothing.
  catalog::remember_sequences(remembered, *verified);
  EXPECT_EQ(remembered[b.key_id()], 12u);
}

}  // namespace
}  // namespace proto
