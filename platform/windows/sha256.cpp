// The bulk SHA-256 engine of proto/hash.h on Windows: the system's BCrypt, which uses the CPU's
// SHA extensions where present. The program carries no OpenSSL here; the engine sits in the
// platform library because nothing in proto names an operating system.
//
// The algorithm provider is opened once and kept for the process (BCrypt's own advice: opening
// one is the expensive step). Each digest is a reusable hash object, so a stream starts over
// without asking the system for a new one.
// clang-format off
#include "platform/windows/system.h"  // windows.h, which bcrypt.h needs first
#include <bcrypt.h>
// clang-format on

#include <algorithm>

#include "proto/sha256_engine.h"

namespace proto::hash::engine {
namespace {

BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr,
                                      BCRYPT_HASH_REUSABLE_FLAG) < 0) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return opened;
  }();
  return handle;
}

}  // namespace

struct State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

void StateFree::operator()(State* state) const {
  if (state->hash != nullptr) ::BCryptDestroyHash(state->hash);
  delete state;
}

StatePtr start() {
  const BCRYPT_ALG_HANDLE algorithm = provider();
  if (algorithm == nullptr) return nullptr;
  StatePtr state(new State);
  if (::BCryptCreateHash(algorithm, &state->hash, nullptr, 0, nullptr, 0,
                         BCRYPT_HASH_REUSABLE_FLAG) < 0) {
    state->hash = nullptr;
    return nullptr;
  }
  return state;
}

bool restart(State& state) {
  // A reusable hash object starts over by itself once its digest is taken; one whose digest
  // was not taken is finished here and the digest dropped.
  Digest dropped{};
  return finish(state, dropped);
}

bool update(State& state, std::span<const std::uint8_t> bytes) {
  // BCryptHashData takes at most 4 GiB - 1 per call.
  constexpr std::size_t kMost = 0x80000000;
  while (!bytes.empty()) {
    const std::size_t piece = std::min(bytes.size(), kMost);
    if (::BCryptHashData(state.hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(piece),
                         0) < 0) {
      return false;
    }
    bytes = bytes.subspan(piece);
  }
  return true;
}

bool finish(State& state, Digest& out) {
  return ::BCryptFinishHash(state.hash, out.data(), static_cast<ULONG>(out.size()), 0) >= 0;
}

bool digest(std::span<const std::uint8_t> bytes, Digest& out) {
  const StatePtr state = start();
  return state != nullptr && update(*state, bytes) && finish(*state, out);
}

}  // namespace proto::hash::engine
