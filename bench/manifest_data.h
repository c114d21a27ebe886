// The manifest both manifest programs work on: one whose platform lists 20 000 files (the most a
// platform may list), with its reference.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "proto/manifest.h"
#include "proto/testing/manifest_sample.h"

namespace bench {

struct ManifestData {
  std::string bytes;
  proto::FileRef ref;

  ManifestData() {
    nlohmann::ordered_json doc = proto::testing::sample_manifest();
    doc["platforms"][std::string(proto::testing::kLinuxPlatform)] =
        proto::testing::sample_platform(proto::manifest::kMaxFiles);
    bytes = doc.dump();
    ref = proto::testing::reference_of(bytes);
  }
};

inline const ManifestData& manifest_data() {
  static const ManifestData d;
  return d;
}

inline auto verify(const ManifestData& d) {
  return proto::manifest::verify_manifest(d.bytes, d.ref, proto::testing::kSampleBuildId,
                                          proto::testing::kSampleBuildVersion);
}

}  // namespace bench
