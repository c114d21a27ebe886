// The small questions asked of the state's records; see state.h.
#include "front/state.h"

namespace front {

// `ClosingEarlier` and `Working` are left out: in both, this and `idle()` are false.
bool WorkPhase::game() const {
  return std::holds_alternative<Launching>(value) || std::holds_alternative<InGame>(value) ||
         std::holds_alternative<Ending>(value);
}

bool WorkPhase::downloading() const {
  const auto* working = std::get_if<Working>(&value);
  // The null test comes first, as other phases hold no progress to read.
  return working != nullptr &&
         std::holds_alternative<game::InstallProgress::Fetching>(working->progress.value);
}

const Listing* CatalogState::listing() const {
  const auto* loaded = std::get_if<Loaded>(&value);
  // Borrowed from the shared pointer: replacing `value` may free the listing, so don't keep it
  // past the lock.
  return loaded != nullptr ? loaded->listing.get() : nullptr;
}

}  // namespace front
