// Sample catalogs; see catalog_sample.h.
#include "proto/testing/catalog_sample.h"

#include <fmt/format.h>

#include "proto/hash.h"

namespace proto::testing {
namespace {

using nlohmann::ordered_json;

// The digest is taken over the name itself, not over any file's content, and `size` is simply what
// the caller claims. Equal names therefore give equal references on every run, and different names
// keep the references of a catalog apart.
ordered_json file_ref(std::string_view name, std::uint64_t size) {
  return {{"sha256", hash::sha256_hex(name).value().string()}, {"size", size}};
}

}  // namespace

// The id made from `index` feeds the host, the discovery address, the build id and the name behind
// each digest, so servers of different index share none of these. Index 0 gives "s0-build" at
// version 3, the same pair as `kSampleBuildId` and `kSampleBuildVersion`.
ordered_json sample_server(std::size_t index, std::size_t news) {
  // An explicit array, so that no news gives [] and not null.
  ordered_json items = ordered_json::array();
  for (std::size_t j = 0; j < news; ++j) {
    // The day stops at 28, so the date exists in every month: item 0 is 2024-01-01, item 13 is
    // 2024-02-14 and item 30 is 2024-07-03. The dates are not in order, as item 12 goes back to
    // 2024-01-13.
    items.push_back({{"date", fmt::format("2024-{:02}-{:02}", j % 12 + 1, j % 28 + 1)},
                     {"title", fmt::format("Новость {}", j)},
                     {"body", "Первая строка.\nВторая строка."}});
  }
  const std::string id = fmt::format("s{}", index);
  return {
      {"id", id},
      {"title", fmt::format("Мир {}", index)},
      {"tagline", "Выживание вдвоём"},
      {"address", {{"host", fmt::format("{}.play.example.net", id)}, {"port", 25565}}},
      {"discovery_url", fmt::format("https://{}.play.example.net/discovery.json", id)},
      {"accent", "#a1B2c3"},
      {"status", {{"state", "online"}, {"message", ""}, {"until", nullptr}}},
      {"art", {{"poster", file_ref(id + "-poster", 4096)}, {"video", nullptr}}},
      {"build",
       {{"id", fmt::format("{}-build", id)},
        {"version", 3},
        {"manifest", file_ref(id + "-manifest-3", 2048)},
        {"also_accepted",
         ordered_json::array(
             {{{"version", 2}, {"manifest", file_ref(id + "-manifest-2", 2000)}}})}}},
      {"news", std::move(items)},
  };
}

ordered_json sample_catalog(std::uint64_t sequence, std::size_t servers, std::size_t news) {
  // Zero servers likewise leave an empty array here.
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < servers; ++i) list.push_back(sample_server(i, news));
  return {
      {"format", 1},
      {"sequence", sequence},
      {"issued_at", 1700000000},
      {"expires_at", 1900000000},
      {"accounts_url", "https://accounts.example.net/api"},
      {"dist_urls", {"https://dist.example.net/v1", "http://127.0.0.1:8080"}},
      {"launcher",
       {{"min_version", "0.1.0"},
        {"update_urls", {"https://updates.example.net/feed?channel=stable"}},
        {"notice", "Добро пожаловать!\nПриятной игры."}}},
      {"servers", std::move(list)},
  };
}

// `ordered_json` keeps members in the order they were inserted, so equal values built the same way
// give the same bytes. Ill-formed UTF-8 in a string makes `dump` throw here, unlike in
// `envelope_text`.
std::string compact(const ordered_json& value) { return value.dump(); }

}  // namespace proto::testing
