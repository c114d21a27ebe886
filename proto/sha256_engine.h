// The engine behind the bulk SHA-256 of hash.h: the fastest digest the system offers. Here it
// is OpenSSL's EVP interface (sha256_openssl.cpp); on Windows, where the program carries no
// OpenSSL, it is the system's own BCrypt, provided by the platform library
// (platform/windows/sha256.cpp), since nothing in proto names an operating system.
//
// Every step tells whether it worked; a failed step leaves the state useless until `restart`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace proto::hash::engine {

using Digest = std::array<std::uint8_t, 32>;

// One digest under way; defined by the engine.
struct State;
struct StateFree {
  void operator()(State* state) const;
};
using StatePtr = std::unique_ptr<State, StateFree>;

// A new digest, started; null when the system gives no SHA-256.
[[nodiscard]] StatePtr start();
// Adds `bytes` to the digest.
[[nodiscard]] bool update(State& state, std::span<const std::uint8_t> bytes);
// Writes the digest of everything added into `out`.
[[nodiscard]] bool finish(State& state, Digest& out);
// Starts the digest over on the same state.
[[nodiscard]] bool restart(State& state);
// The digest of `bytes` in one call.
[[nodiscard]] bool digest(std::span<const std::uint8_t> bytes, Digest& out);

}  // namespace proto::hash::engine
