// Cost of signing one attempt of the command's call: BuildRequest with the command's
// Params and query, so date, nonce, canonical forms, two SHA-256 passes and the HMAC.
//
//   signer_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <memory>

#include "client/signer.h"
#include "client/signer_internal.h"
#include "cmd/guard.h"
#include "credentials/credential.h"

namespace tg::client {
namespace {

Client commandClient() {
  Client client;
  client.Endpoint = "swas.cn-hongkong.aliyuncs.com";
  auto credential = credentials::NewCredential(credentials::Config{
      .Type = "access_key",
      .AccessKeyId = "LTAI5tExampleKeyId0000000",
      .AccessKeySecret = "ExampleSecret000000000000000000"});
  client.Credential = credential.value();
  return client;
}

void BM_BuildRequest(benchmark::State& state) {
  Client client = commandClient();
  const OpenApiRequest request{
      .Query = Query(Map{{"RegionId", "cn-hongkong"},
                         {"InstanceIds", "[\"2f1b3e9c8a7d4e6f9b0c1d2e3f4a5b6c\"]"}})};
  for (auto _ : state) {
    auto signed_ = BuildRequest(client, cmd::TrafficPackageParams(), request);
    benchmark::DoNotOptimize(signed_);
  }
}
BENCHMARK(BM_BuildRequest);

// The pieces, to see where the time of one signature goes.
void BM_GetNonce(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetNonce());
}
BENCHMARK(BM_GetNonce);

void BM_GetAuthorization(benchmark::State& state) {
  Client client = commandClient();
  const OpenApiRequest request{.Query = StringMap{{"RegionId", "cn-hongkong"},
                                                  {"InstanceIds", "[\"i-0123456789\"]"}}};
  const transport::Request r = BuildRequest(client, cmd::TrafficPackageParams(), request).value();
  const std::string payload = r.Headers.at("x-acs-content-sha256").value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetAuthorization(r, kDefaultSignatureAlgorithm, payload,
                                              "LTAI5tExampleKeyId0000000",
                                              "ExampleSecret000000000000000000"));
  }
}
BENCHMARK(BM_GetAuthorization);

// A canonical request of the command's size, and the HMAC over its string to sign.
void BM_Hash(benchmark::State& state) {
  const std::string canonical(420, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(Hash(canonical, kDefaultSignatureAlgorithm));
}
BENCHMARK(BM_Hash);

void BM_Hmac(benchmark::State& state) {
  const std::string toSign(81, 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(SignatureMethod("secret", toSign, kDefaultSignatureAlgorithm));
  }
}
BENCHMARK(BM_Hmac);

}  // namespace
}  // namespace tg::client
