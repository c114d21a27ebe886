// The Ed25519 keys whose secrets lie in this repository: whoever has the source can sign with
// them, so a release edition trusts none of them, neither to sign its catalog (`build_keys`) nor
// its own updates (`update_key`). The build's judge of a brand (brand_judge.cpp) asks here.
//
// They are the stand-in network's development key (its seed is in devnet/catalog.cpp), every
// key made from a seed of 32 equal bytes (the tests name their keys so: test_seed and the like in
// proto/), and the keys of RFC 8032's test vectors (proto/keys_test.cpp). The keys of explicit
// seeds are listed by their public halves; those of equal-byte seeds are derived. A test holds
// the list to the seeds it stands for (repository_keys_test.cpp): a seed added to the
// repository goes into the list in the same change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::tools {

using Ed25519Key = std::array<std::uint8_t, 32>;

// Where the secret of `key` lies in this repository (a phrase such as "the stand-in network's
// development key, whose seed is in devnet/catalog.cpp"), or none when it lies nowhere in it.
// libsodium must have started (`sodium_init`).
[[nodiscard]] std::optional<std::string> repository_secret(const Ed25519Key& key);

// The Ed25519 key that a brand's `update_key` carries (Base64 of minisign's two-line public
// key), or none when the text is no such key. White space around the text is ignored.
[[nodiscard]] std::optional<Ed25519Key> update_key_of(std::string_view text);

}  // namespace app::tools
