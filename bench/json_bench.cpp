// The JSON codec on the two payload shapes that dominate the wire: a request
// whose params carry a 1 MiB base64 string (a large write) and a result with
// a 1 MiB base64 string (a large read), beside nlohmann-json on the same bytes.
#include <benchmark/benchmark.h>

#include <random>

#include "base/base64.h"
#include "base/json.h"
#include "pluginapi/envelope.h"
#include "terminal/wire.h"

#ifdef TIRN_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

using pluginapi::Request;
using terminal::WriteParams;

// The read result with its data as base64 text, as a string field carries
// it; the wire record's Base64 field is measured further down.
struct TextReadResult {
  std::string Data;
  int64_t Bytes = 0;
  uint64_t Cursor = 0;
  bool Replay = false, EOF_ = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("data", &TextReadResult::Data), json::field("bytes", &TextReadResult::Bytes),
                      json::field("cursor", &TextReadResult::Cursor), json::field("replay", &TextReadResult::Replay),
                      json::field("eof", &TextReadResult::EOF_)};
  }
};

std::string payloadBytes() {
  std::string raw(size_t{768} * 1024, '\0');
  std::mt19937 rng(1);  // NOLINT(bugprone-random-generator-seed): the same bytes on every run
  for (auto& c : raw) c = static_cast<char>(rng());
  return base::base64Encode(raw);  // 1 MiB of base64 text
}

const std::string& requestText() {
  static const std::string text = [] {
    WriteParams p{"t-0123456789abcdef", "client-1", payloadBytes()};
    Request r{"request", "0123456789abcdef0123456789abcdef", "r-01234567", "terminal.write", {json::encode(p)}, 0};
    return json::encode(r);
  }();
  return text;
}

void BM_DecodeWriteRequest(benchmark::State& state) {
  const std::string& text = requestText();
  for (auto _ : state) {
    Request r;
    if (!json::decode(text, r)) state.SkipWithError("decode failed");
    WriteParams p;
    if (!json::decode(r.Params.text, p)) state.SkipWithError("params failed");
    benchmark::DoNotOptimize(p.Data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeWriteRequest);

void BM_EncodeReadResult(benchmark::State& state) {
  TextReadResult r{payloadBytes(), 786432, 123456789, false, false};
  size_t n = 0;
  for (auto _ : state) {
    std::string out = json::encode(r);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeReadResult);

// A read result from raw output bytes: base64 text made first and then
// written as an escaped string, against base64 written straight into the
// output by the Base64 field type.
struct ReadResultText {
  std::string Data;
  static constexpr auto jsonFields() { return std::tuple{json::field("data", &ReadResultText::Data)}; }
};
struct ReadResultBytes {
  json::Base64 Data;
  static constexpr auto jsonFields() { return std::tuple{json::field("data", &ReadResultBytes::Data)}; }
};

const std::string& outputBytes() {
  static const std::string raw = *base::base64Decode(payloadBytes());
  return raw;
}

void BM_ReadResultViaText(benchmark::State& state) {
  for (auto _ : state) {
    ReadResultText r{base::base64Encode(outputBytes())};
    std::string out = json::encode(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * outputBytes().size()));
}
BENCHMARK(BM_ReadResultViaText);

void BM_ReadResultViaBase64Field(benchmark::State& state) {
  for (auto _ : state) {
    ReadResultBytes r{{outputBytes()}};
    std::string out = json::encode(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * outputBytes().size()));
}
BENCHMARK(BM_ReadResultViaBase64Field);

#ifdef TIRN_HAVE_NLOHMANN
void BM_Nlohmann_DecodeWriteRequest(benchmark::State& state) {
  const std::string& text = requestText();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    auto data = j["params"]["data"].get<std::string>();
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Nlohmann_DecodeWriteRequest);

void BM_Nlohmann_EncodeReadResult(benchmark::State& state) {
  nlohmann::ordered_json j;
  j["data"] = payloadBytes();
  j["bytes"] = 786432;
  j["cursor"] = 123456789;
  j["replay"] = false;
  j["eof"] = false;
  size_t n = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Nlohmann_EncodeReadResult);
#endif

}  // namespace

BENCHMARK_MAIN();
