// Feeds arbitrary bytes to catalog verification with a fixed set of trusted keys, twice:
//   1. as a whole catalog file, which almost always stops at the envelope or the signatures;
//   2. as a payload, signed here by the trusted key, so the payload reader and the catalog
//      rules see every input too.
// Checks the verdicts against each other: a payload signed by a trusted key is never refused
// for its envelope or signature, an accepted copy carries exactly the signed bytes and signer,
// the probed sequence agrees with the one read, and the choice among copies agrees with the
// verdict. The seed corpus holds sample payloads (sample_catalog) and whole files signed with
// the key of test_seed(1), the one this target trusts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "proto/catalog.h"
#include "proto/testing/catalog_signer.h"

namespace {

using namespace proto;

struct Fixture {
  testing::CatalogSigner signer{testing::test_seed(1)};
  TrustedKeys keys;
  Fixture() { keys.add(signer.public_key()); }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void check(bool holds) {
  if (!holds) std::abort();
}

void check_signed_payload(std::string_view payload) {
  const Fixture& f = fixture();
  const std::string file = testing::sign_catalog(payload, f.signer);
  const auto verdict = catalog::verify_catalog(file, f.keys);
  if (file.size() > catalog::kMaxFileSize) {
    check(!verdict && std::holds_alternative<CatalogError::TooLarge>(verdict.error().kind));
    return;
  }
  if (verdict) {
    check(std::string_view(reinterpret_cast<const char*>(verdict->payload.data()),
                           verdict->payload.size()) == payload);
    check(verdict->signers.size() == 1 && verdict->signers[0].str() == f.signer.key_id());
    check(catalog::probe_sequence(payload) == verdict->catalog.sequence);
    check(catalog::check_catalog_rules(verdict->catalog).has_value());
  } else {
    const CatalogError::Kind& kind = verdict.error().kind;
    check(!std::holds_alternative<CatalogError::TooLarge>(kind));
    check(!std::holds_alternative<CatalogError::Malformed>(kind));
    check(!std::holds_alternative<CatalogError::NoValidSignature>(kind));
    if (const auto* unknown = std::get_if<CatalogError::UnknownFormat>(&kind)) {
      check(unknown->format != 1);
      check(unknown->sequence == catalog::probe_sequence(payload));
    }
    check(!verdict.error().text().empty());
  }

  // The only copy is picked exactly when it verifies (nothing is remembered).
  const CatalogChoice choice = catalog::choose_catalog(f.keys, {}, file, {});
  check(std::holds_alternative<CatalogChoice::Picked>(choice.result) == verdict.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Fixture& f = fixture();

  const auto verdict = catalog::verify_catalog(bytes, f.keys);
  if (verdict) check(!verdict->signers.empty());
  (void)catalog::probe_sequence(bytes);

  check_signed_payload(bytes);
  return 0;
}
