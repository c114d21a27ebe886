// Times the verification of a full-size catalog (16 servers of 20 news items each), split into
// the signature check and everything else, and compares each half with a reference on the
// same bytes: the signature check with libsodium's verification called directly, the reading
// of the payload and its rules with nlohmann's parse of the payload (a general JSON parser
// that checks no rule). The rest is also timed in its parts (envelope, Base64, format probe).
//
// Every case is repeated in interleaved order and reported by its median with the spread; the
// share of Base64 decoding in the time is printed at the end, with the load average. Goal: the
// checks other than the signature at most 250 µs.
//
// Run: build/<dir>/bench/catalog_bench  (Google Benchmark flags apply).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/reporter.h"
#include "proto/base64.h"
#include "proto/catalog.h"
#include "proto/json.h"
#include "proto/testing/catalog_sample.h"
#include "proto/testing/catalog_signer.h"

namespace {

using namespace proto;

constexpr double kRestGoalUs = 250;

struct Data {
  testing::CatalogSigner signer{testing::test_seed(1)};
  TrustedKeys keys;
  std::string payload = testing::compact(testing::sample_catalog(1, 16, 20));
  std::string file;
  Signature signature;

  Data() {
    keys.add(signer.public_key());
    file = testing::sign_catalog(payload, signer);
    signature = *TrustedKeys::decode_signature(signer.signature(payload));
  }
};

const Data& data() {
  static const Data d;
  return d;
}

void whole_verification(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(catalog::verify_catalog(d.file, d.keys));
}

// What verification spends on the one signature entry: decoding it and checking it.
void signature_check(benchmark::State& state) {
  const Data& d = data();
  const std::string sig_text = d.signer.signature(d.payload);
  const PublicKey key = d.signer.public_key();
  for (auto _ : state) {
    const auto sig = TrustedKeys::decode_signature(sig_text);
    benchmark::DoNotOptimize(TrustedKeys::verify_signature(key, d.payload, *sig));
  }
}

void reference_signature_check(benchmark::State& state) {
  const Data& d = data();
  const PublicKey key = d.signer.public_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(
        d.signature.bytes.data(), reinterpret_cast<const unsigned char*>(d.payload.data()),
        d.payload.size(), key.bytes().data()));
  }
}

// Verification without the signature, as verify_catalog does it: envelope, the payload's
// Base64, catalog (its format looked at after), rules.
void rest_of_verification(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    auto envelope = json::decode<SignedCatalog>(d.file);
    auto payload = catalog::decode_payload(envelope->payload);
    const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
    auto catalog = json::decode<Catalog>(text);
    benchmark::DoNotOptimize(catalog->format);
    benchmark::DoNotOptimize(catalog::check_catalog_rules(*catalog));
  }
}

// The parts of the rest, to see where its time goes.
void envelope_only(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(json::decode<SignedCatalog>(d.file));
}
void base64_only(benchmark::State& state) {
  const Data& d = data();
  const std::string text = base64::encode(d.payload);
  for (auto _ : state) benchmark::DoNotOptimize(catalog::decode_payload(text));
}
void head_only(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(json::decode<Head>(d.payload));
}
// Reading the payload as a catalog and checking its rules: the same job as a parse, plus rules.
void catalog_and_rules(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    auto catalog = json::decode<Catalog>(d.payload);
    benchmark::DoNotOptimize(catalog::check_catalog_rules(*catalog));
  }
}

void reference_parse(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(d.payload));
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const Data& d = data();
  if (!catalog::verify_catalog(d.file, d.keys)) {
    std::fputs("the benchmark catalog does not verify\n", stderr);
    return 1;
  }
  benchmark::RegisterBenchmark("verify_catalog", whole_verification);
  benchmark::RegisterBenchmark("signature_check", signature_check);
  benchmark::RegisterBenchmark("reference_signature_check", reference_signature_check);
  benchmark::RegisterBenchmark("rest_of_verification", rest_of_verification);
  benchmark::RegisterBenchmark("reference_parse", reference_parse);
  benchmark::RegisterBenchmark("envelope_only", envelope_only);
  benchmark::RegisterBenchmark("base64_only", base64_only);
  benchmark::RegisterBenchmark("head_only", head_only);
  benchmark::RegisterBenchmark("catalog_and_rules", catalog_and_rules);
  const double load_before = bench::load_average();
  bench::Reporter reporter;
  if (!reporter.run(argc, argv)) return 1;

  fmt::print("catalog: {} servers, {} payload bytes, {} file bytes\n", 16, d.payload.size(),
             d.file.size());
  const auto us = [&](const char* name) { return reporter.ns(name).scaled(1e-3).text(1); };
  fmt::print("per verification, us (median, lowest–highest): signature {}, rest {}, whole {}\n",
             us("signature_check"), us("rest_of_verification"), us("verify_catalog"));
  // Base64 decoding is part of the rest of the verification: its share of that and of the whole.
  fmt::print("base64 share of the rest: {}\n",
             reporter.ratio("base64_only", "rest_of_verification").text());
  fmt::print("base64 share of the whole: {}\n",
             reporter.ratio("base64_only", "verify_catalog").text());
  reporter.print_ratio("signature_check", "reference_signature_check");
  reporter.print_ratio("catalog_and_rules", "reference_parse");
  const bench::Summary rest = reporter.ns("rest_of_verification").scaled(1e-3);
  fmt::print(
      "the checks other than the signature: {} us ({} us of processor time); goal at most {:.0f} "
      "us: {}\n",
      rest.text(1), reporter.cpu_ns("rest_of_verification").scaled(1e-3).text(1), kRestGoalUs,
      rest.median <= kRestGoalUs ? "met" : "NOT met");
  fmt::print("load average: {:.1f} before, {:.1f} after\n", load_before, bench::load_average());
  return 0;
}
