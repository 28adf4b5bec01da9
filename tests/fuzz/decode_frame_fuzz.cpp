// Fuzzes decodeFrame. Whatever decodes is encoded again with the encoder of its
// type; that frame must decode to the same fields (with the cuts the encoders
// make), and encoding the result once more must give the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace {

using namespace bgt;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "round trip mismatch: %s\n", what);
  std::abort();
}

// The frame of `f`'s type with its fields, or nothing when the encoding is
// legitimately out of reach (a JSON payload that grew past the limit because
// numbers are written as doubles or escapes change length).
std::optional<std::string> reencode(const Frame& f) {
  switch (f.Type) {
    case kHello: {
      nlohmann::ordered_json v = {{"v", f.V}, {"client", f.Client}, {"version", f.Version}};
      return jsonFrame(kHello, 0, v);
    }
    case kReady: {
      if (!f.Limits) return encodeReady(f.TunnelID, f.URL, nullptr, f.MinClient);
      nlohmann::ordered_json limits = *f.Limits;
      return encodeReady(f.TunnelID, f.URL, &limits, f.MinClient);
    }
    case kGoaway:
      return encodeGoaway(f.Reason);
    case kReqHead:
      return encodeReqHead(f.Sid, f.M, f.P, f.H);
    case kReqBody: {
      Result<std::string> r = encodeReqBody(f.Sid, f.Data);
      if (!r) fail("ReqBody encode");
      return *r;
    }
    case kReqEnd:
      return encodeReqEnd(f.Sid);
    case kResHead:
      return encodeResHead(f.Sid, f.S, f.H);
    case kResBody: {
      Result<std::string> r = encodeResBody(f.Sid, f.Data);
      if (!r) fail("ResBody encode");
      return *r;
    }
    case kResEnd:
      return encodeResEnd(f.Sid);
    case kWsOpen:
      return encodeWsOpen(f.Sid, f.Protocols, f.P, f.H);
    case kWsAccept:
      return encodeWsAccept(f.Sid, f.Protocol);
    case kWsData: {
      Result<std::string> r = encodeWsData(f.Sid, f.Data, f.Binary);
      if (!r) fail("WsData encode");
      return *r;
    }
    case kWsClose:
      return encodeWsClose(f.Sid, f.Code, f.Reason);
    case kCredit:
      return encodeCredit(f.Sid, f.Bytes);
    case kRst:
      return encodeRst(f.Sid, f.Code, f.Reason);
  }
  fail("decoded an unknown type");
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The reason `a` has after one more encode and decode. The Rst encoder cuts the
// reason to 200 units, and the Rst decoder drops a leading byte-order mark as
// any UTF-8 text decoder does, so a reason that starts with two marks loses one
// per round. Every other reason the decoder returns is already within what its
// encoder writes.
std::string_view expectedReason(const Frame& a) {
  if (a.Type != kRst) return a.Reason;
  std::string_view cut = jsSlice(a.Reason, kMaxRstReasonUnits);
  if (cut.substr(0, kBom.size()) == kBom) cut.remove_prefix(kBom.size());
  return cut;
}

void expectSame(const Frame& a, const Frame& b) {
  if (a.Type != b.Type) fail("Type");
  if (a.Sid != b.Sid) fail("Sid");
  if (!(a.V == b.V)) fail("V");
  if (a.Client != b.Client) fail("Client");
  if (a.Version != b.Version) fail("Version");
  if (a.TunnelID != b.TunnelID) fail("TunnelID");
  if (a.URL != b.URL) fail("URL");
  if ((a.Limits == nullptr) != (b.Limits == nullptr)) fail("Limits presence");
  if (a.Limits && *a.Limits != *b.Limits) fail("Limits");
  if (a.MinClient != b.MinClient) fail("MinClient");
  if (expectedReason(a) != b.Reason) fail("Reason");
  if (a.M != b.M) fail("M");
  if (a.P != b.P) fail("P");
  if (a.H != b.H) fail("H");
  if (a.S != b.S) fail("S");
  if (a.Protocols != b.Protocols) fail("Protocols");
  if (a.Protocol != b.Protocol) fail("Protocol");
  if (a.Data != b.Data) fail("Data");
  if (a.Binary != b.Binary) fail("Binary");
  if (a.Code != b.Code) fail("Code");
  if (a.Bytes != b.Bytes) fail("Bytes");
}

bool isJsonType(uint8_t t) {
  return t == kHello || t == kReady || t == kGoaway || t == kReqHead || t == kResHead ||
         t == kWsOpen || t == kWsAccept || t == kWsClose;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Result<Frame> first = decodeFrame(input);
  if (!first.ok()) {
    if (!first.error().is(ErrorKind::Protocol)) fail("error of another kind");
    return 0;
  }
  std::optional<std::string> bytes = reencode(*first);
  if (!bytes) return 0;
  Result<Frame> second = decodeFrame(*bytes);
  if (!second.ok()) {
    if (isJsonType(first->Type) && bytes->size() - kFrameHeaderSize > kMaxJsonPayload &&
        second.error().message() == "json frame too large") {
      return 0;
    }
    std::fprintf(stderr, "re-encoded frame refused: %s\n", second.error().message().c_str());
    std::abort();
  }
  expectSame(*first, *second);
  // A reason that lost a byte-order mark encodes shorter the next time.
  if (first->Type == kRst && jsSlice(first->Reason, kMaxRstReasonUnits) != expectedReason(*first))
    return 0;
  std::optional<std::string> again = reencode(*second);
  if (!again || *again != *bytes) fail("encoding is not stable");
  return 0;
}
