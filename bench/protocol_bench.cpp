// Frame codec throughput: decoding a request head and a full body piece,
// encoding a response head and a full body piece, each beside a baseline
// measured in the same run (the library's plain parse and dump, a bare
// header read, a bare copy).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

// The body is viewed, not copied, so the cost does not grow with its size:
// what is done per iteration is one frame, not 64 KiB.
void BM_DecodeReqBody64KiB(benchmark::State& state) {
  const std::string msg = *encodeReqBody(1, std::string(kMaxBodyPiece, 'b'));
  for (auto _ : state) {
    Result<Frame> f = decodeFrame(msg);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DecodeReqBody64KiB);

// Baseline: the least a decoder of this frame does, reading the type and the
// stream id and taking a view of the rest.
void BM_Baseline_ViewReqBody64KiB(benchmark::State& state) {
  const std::string msg = *encodeReqBody(1, std::string(kMaxBodyPiece, 'b'));
  for (auto _ : state) {
    benchmark::DoNotOptimize(msg.data());
    const std::string_view m(msg);
    const auto type = static_cast<uint8_t>(m[0]);
    const uint32_t sid = (uint32_t{static_cast<uint8_t>(m[1])} << 24) |
                         (uint32_t{static_cast<uint8_t>(m[2])} << 16) |
                         (uint32_t{static_cast<uint8_t>(m[3])} << 8) |
                         uint32_t{static_cast<uint8_t>(m[4])};
    std::string_view data = m.substr(kFrameHeaderSize);
    benchmark::DoNotOptimize(type);
    benchmark::DoNotOptimize(sid);
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Baseline_ViewReqBody64KiB);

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

// Baseline: the library's own dump of the same head, built as its default
// value type, behind a frame header, without the encoder's ordering and
// checks.
void BM_Baseline_JsonDumpResHead(benchmark::State& state) {
  const HeaderPairs headers = twentyHeaders();
  int64_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json h = nlohmann::json::array();
    for (const auto& [name, value] : headers) h.push_back({name, value});
    nlohmann::json head = {{"s", 200}, {"h", std::move(h)}};
    std::string f(kFrameHeaderSize, '\0');
    f.append(head.dump());
    bytes += int64_t(f.size());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Baseline_JsonDumpResHead);

}  // namespace
