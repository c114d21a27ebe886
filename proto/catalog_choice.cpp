// The choice of one catalog among several copies, and the remembered sequences that keep an
// older catalog from being replayed; see catalog.h.
//
// Copies are judged one by one in order: the first copy, then the list. Only the best usable
// copy found so far is kept; every other decoded catalog is released as soon as its copy is
// judged. A copy of a newer format (which this launcher cannot read) that is at least as new
// as the best usable copy wins over it: the launcher must be updated before it may use a
// catalog again, rather than fall back to one the network has replaced.
#include <algorithm>
#include <limits>

#include "proto/catalog.h"

namespace proto {

const std::vector<CatalogProblem>& CatalogChoice::problems() const {
  return std::visit([](const auto& r) -> const std::vector<CatalogProblem>& { return r.problems; },
                    result);
}

namespace catalog {
namespace {

// Takes the refusal by reference: a by-value variant here is a temporary that GCC's optimiser
// cannot see initialised on every path, and it says so for each string-holding alternative.
CatalogProblemKind problem_kind(CatalogError::Kind& error) {
  return std::visit([](auto& kind) -> CatalogProblemKind { return std::move(kind); }, error);
}

struct Best {
  CopyOrigin origin;
  VerifiedCatalog catalog;
};

}  // namespace

std::uint64_t catalog_floor(const RememberedSequences& remembered, const TrustedKeys& keys) {
  std::uint64_t floor = 0;
  for (const auto& [text, sequence] : remembered) {
    const auto id = TrustedKeys::parse_key_id(text);
    if (id && keys.find_key(*id)) floor = std::max(floor, sequence);
  }
  return floor;
}

CatalogChoice choose_catalog(const TrustedKeys& keys, const RememberedSequences& remembered,
                             std::optional<std::string_view> first,
                             std::span<const std::string> list) {
  const std::uint64_t floor = catalog_floor(remembered, keys);
  std::optional<Best> best;
  std::vector<CatalogProblem> problems;
  bool list_copy_unsigned = false;
  std::optional<std::uint64_t> newest_unknown;

  const auto judge = [&](CopyOrigin origin, std::string_view bytes) {
    auto verified = verify_catalog(bytes, keys);
    if (!verified) {
      CatalogError::Kind& error = verified.error().kind;
      if (const auto* unknown = std::get_if<CatalogError::UnknownFormat>(&error)) {
        if (unknown->sequence && *unknown->sequence < floor) {
          problems.push_back({origin, CatalogProblem::Stale{}});
          return;
        }
        // Without a readable sequence a newer-format copy counts as the newest there is.
        const std::uint64_t sequence =
            unknown->sequence.value_or(std::numeric_limits<std::uint64_t>::max());
        newest_unknown = std::max(newest_unknown.value_or(sequence), sequence);
      } else if (std::holds_alternative<CatalogError::NoValidSignature>(error) &&
                 !origin.is_first()) {
        list_copy_unsigned = true;
      }
      problems.push_back({origin, problem_kind(error)});
      return;
    }

    const std::uint64_t sequence = verified->catalog.sequence;
    if (sequence < floor) {
      problems.push_back({origin, CatalogProblem::Stale{}});
      return;
    }
    if (!best) {
      best = Best{origin, std::move(*verified)};
      return;
    }
    const std::uint64_t best_sequence = best->catalog.catalog.sequence;
    if (sequence < best_sequence) {
      problems.push_back({origin, CatalogProblem::Stale{}});
    } else if (sequence == best_sequence) {
      // Equal bytes are the same catalog served twice: the earlier copy stays, silently.
      if (verified->payload != best->catalog.payload) {
        problems.push_back({origin, CatalogProblem::Conflicting{}});
      }
    } else {
      problems.push_back({best->origin, CatalogProblem::Stale{}});
      best = Best{origin, std::move(*verified)};
    }
  };

  if (first) judge(CopyOrigin::first(), *first);
  for (std::size_t i = 0; i < list.size(); ++i) judge(CopyOrigin::list(i), list[i]);

  if (newest_unknown) {
    if (!best || best->catalog.catalog.sequence <= *newest_unknown) {
      return {CatalogChoice::NewerFormat{std::move(problems)}};
    }
  } else if (!best) {
    return {CatalogChoice::NoneUsable{list_copy_unsigned, std::move(problems)}};
  }
  return {CatalogChoice::Picked{best->origin, std::move(best->catalog), std::move(problems)}};
}

void remember_sequences(RememberedSequences& remembered, const VerifiedCatalog& catalog) {
  for (const KeyId& signer : catalog.signers) {
    std::uint64_t& value = remembered[signer.string()];
    value = std::max(value, catalog.catalog.sequence);
  }
}

}  // namespace catalog
}  // namespace proto
