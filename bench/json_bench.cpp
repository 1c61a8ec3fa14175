// Throughput of the JSON reader and writer on a response-shaped document of about 1 MB:
// many small objects of strings, number literals, booleans and nulls.

#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"

namespace {

std::string makeDocument(size_t targetBytes) {
  std::string doc = R"({"RequestId":"6B3C1F2E-1A2B-4C5D-8E9F-0123456789AB","TrafficPackages":[)";
  for (int i = 0; doc.size() < targetBytes; ++i) {
    if (i) doc += ',';
    doc += R"({"InstanceId":"i-j6c)" + std::to_string(i) +
           R"(abcdef","RegionId":"cn-hongkong","TrafficPackageTotal":1099511627776,)"
           R"("TrafficUsed":)" + std::to_string(i * 37) + R"(.25,"TrafficPackageRemaining":1.50,)"
           R"("Overflow":false,"Note":null,"Desc":"caf\u00e9 \"quoted\" text \u4e2d\u6587"})";
  }
  doc += "]}";
  return doc;
}

const std::string& document() {
  static const std::string doc = makeDocument(1 << 20);
  return doc;
}

void BM_ParseJson(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    tg::Result<tg::Value> v = tg::ParseJson(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond);

void BM_WriteJson(benchmark::State& state) {
  tg::Value v = *tg::ParseJson(document());
  size_t bytes = 0;
  for (auto _ : state) {
    tg::Result<std::string> text = tg::WriteJson(v);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
