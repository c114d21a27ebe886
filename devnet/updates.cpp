// The stand-in update host; see updates.h.
#include "devnet/updates.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace devnet {

// Publishes a release on the site as one package and a JSON answer, whose per-target entries share
// the package's address but carry separate signatures.
std::string Updates::package_url(const Release& release) const {
  return site_.url(fmt::format("/packages/{}/package", release.version));
}

std::string Updates::publish(const Release& release) {
  const std::string url = package_url(release);
  // Cutting off the site's base address leaves the path, "/packages/1.2.0/package" for version
  // 1.2.0; the package is put before the answer that names it.
  site_.put(url.substr(site_.url().size()), release.package);
  // Starting from an object makes a release without targets give {} here, not null.
  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  for (const auto& target : release.targets) {
    platforms[target] = {
        {"signature", signer_.sign_release(release.package, release.version, target)},
        {"url", url}};
  }
  const nlohmann::ordered_json answer = {{"version", release.version},
                                         {"notes", release.notes},
                                         {"pub_date", release.pub_date},
                                         {"platforms", platforms}};
  std::string text = answer.dump();
  // The caller gets the same text that is served.
  site_.put(release.answer_path, text);
  return text;
}

}  // namespace devnet
