// The bulk SHA-256 engine on OpenSSL's EVP interface, which uses the CPU's SHA extensions where
// present. OpenSSL initialises itself on first use and would then read the configuration file
// OPENSSL_CONF names (chosen by whoever starts the program; one that loads no provider leaves
// no SHA-256 at all), so it is initialised here first, without one.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "proto/sha256_engine.h"

namespace proto::hash::engine {
namespace {

// OpenSSL's SHA-256, fetched once and kept for the life of the process; null when the library
// cannot give it.
const EVP_MD* openssl_sha256() {
  static const EVP_MD* const md = []() -> const EVP_MD* {
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return nullptr;
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }();
  return md;
}

}  // namespace

struct State {
  EVP_MD_CTX* md = nullptr;
};

void StateFree::operator()(State* state) const {
  EVP_MD_CTX_free(state->md);
  delete state;
}

StatePtr start() {
  StatePtr state(new State{EVP_MD_CTX_new()});
  if (state->md == nullptr || !restart(*state)) return nullptr;
  return state;
}

bool restart(State& state) {
  const EVP_MD* sha = openssl_sha256();
  return sha != nullptr && EVP_DigestInit_ex(state.md, sha, nullptr) == 1;
}

bool update(State& state, std::span<const std::uint8_t> bytes) {
  return EVP_DigestUpdate(state.md, bytes.data(), bytes.size()) == 1;
}

bool finish(State& state, Digest& out) {
  unsigned int length = 0;
  return EVP_DigestFinal_ex(state.md, out.data(), &length) == 1 && length == out.size();
}

bool digest(std::span<const std::uint8_t> bytes, Digest& out) {
  const EVP_MD* md = openssl_sha256();
  unsigned int length = 0;
  return md != nullptr &&
         EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) == 1 &&
         length == out.size();
}

}  // namespace proto::hash::engine
