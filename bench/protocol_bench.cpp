// Frame codec throughput: decoding a request head and a full body piece,
// encoding a response head and a full body piece, each beside a baseline
// measured in the same run (the library's plain parse, a bare copy).

#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/frame.h"

namespace {

using namespace bgt;

HeaderPairs twentyHeaders() {
  HeaderPairs h = {
      {"host", "abc123.tunnels.example"},
      {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"},
      {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"accept-language", "en-GB,en;q=0.7,de;q=0.3"},
      {"accept-encoding", "gzip, deflate, br"},
      {"cookie", "session=9f8e7d6c5b4a39281706f5e4d3c2b1a0; theme=dark; consent=yes"},
      {"cache-control", "no-cache"},
      {"pragma", "no-cache"},
      {"referer", "https://abc123.tunnels.example/dashboard?tab=overview"},
      {"sec-fetch-dest", "document"},
      {"sec-fetch-mode", "navigate"},
      {"sec-fetch-site", "same-origin"},
      {"sec-fetch-user", "?1"},
      {"upgrade-insecure-requests", "1"},
      {"x-forwarded-for", "203.0.113.7"},
      {"x-forwarded-proto", "https"},
      {"x-request-id", "0b5c2f6e-4d1a-4e8b-9c3f-7a2d1e0f9b8c"},
      {"content-type", "application/json; charset=utf-8"},
      {"content-length", "1234"},
      {"if-none-match", "W/\"5e8f-1a2b3c4d\""},
  };
  return h;
}

void BM_DecodeReqHead20Headers(benchmark::State& state) {
  const std::string msg =
      encodeReqHead(1, "GET", "/dashboard?tab=overview&page=2", twentyHeaders());
  for (auto _ : state) {
    Result<Frame> f = decodeFrame(msg);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_DecodeReqHead20Headers);

// Baseline: the library's own parse of the same payload into its default
// value type, without any of the decoder's checks.
void BM_Baseline_JsonParseReqHead(benchmark::State& state) {
  const std::string msg =
      encodeReqHead(1, "GET", "/dashboard?tab=overview&page=2", twentyHeaders());
  const std::string_view payload = std::string_view(msg).substr(kFrameHeaderSize);
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(payload.begin(), payload.end());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_Baseline_JsonParseReqHead);

// The body is viewed, not copied, so the cost does not grow with its size.
void BM_DecodeReqBody64KiB(benchmark::State& state) {
  const std::string msg = *encodeReqBody(1, std::string(kMaxBodyPiece, 'b'));
  for (auto _ : state) {
    Result<Frame> f = decodeFrame(msg);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_DecodeReqBody64KiB);

void BM_EncodeResBody64KiB(benchmark::State& state) {
  const std::string data(kMaxBodyPiece, 'r');
  for (auto _ : state) {
    Result<std::string> f = encodeResBody(1, data);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_EncodeResBody64KiB);

// Baseline: allocating a buffer of the same size and copying the data into it.
void BM_Baseline_Copy64KiB(benchmark::State& state) {
  const std::string data(kMaxBodyPiece, 'r');
  for (auto _ : state) {
    std::string out;
    out.reserve(kFrameHeaderSize + data.size());
    out.append(kFrameHeaderSize, '\0');
    out.append(data);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Baseline_Copy64KiB);

void BM_EncodeResHead20Headers(benchmark::State& state) {
  const HeaderPairs headers = twentyHeaders();
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string f = encodeResHead(1, 200, headers);
    bytes += int64_t(f.size());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodeResHead20Headers);

}  // namespace
