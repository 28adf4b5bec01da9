// The control protocol: the binary frame format spoken on the control
// WebSocket, the decoded form Frame, the encoders for every frame either side
// sends, and the strict decoder. One binary WebSocket message carries one frame:
// a type byte, a big-endian 32-bit stream id and the payload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/http_syntax.h"
#include "base/utf8.h"

namespace bgt {

// Frame type codes.
enum FrameType : uint8_t {
  kHello = 0x01,
  kReady = 0x02,
  kGoaway = 0x03,
  kReqHead = 0x10,
  kReqBody = 0x11,
  kReqEnd = 0x12,
  kResHead = 0x20,
  kResBody = 0x21,
  kResEnd = 0x22,
  kWsOpen = 0x30,
  kWsAccept = 0x31,
  kWsData = 0x32,
  kWsClose = 0x33,
  kCredit = 0x40,
  kRst = 0x41,
};

// Limits of the format.
inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr size_t kMaxBodyPiece = 65536;        // ReqBody/ResBody payload, bytes
inline constexpr size_t kMaxJsonPayload = 65536;      // JSON payloads, bytes
inline constexpr size_t kMaxWsMessage = 1048576;      // WsData message data, bytes
inline constexpr size_t kMaxHeaderUnits = 16384;      // header names + values, UTF-16 units
inline constexpr size_t kMaxRstReasonUnits = 200;     // Rst reason as sent
inline constexpr size_t kMaxCloseReasonUnits = 123;   // WsClose reason as read

// The window each side grants a stream at its start: the body bytes the other
// side may send on it before the first Credit (the service's request body,
// the client's response body).
inline constexpr int64_t kInitialStreamWindow = 262144;

// The close code to put in a WebSocket close frame when relaying `code` (of a
// WsClose frame or of a WebSocket peer): 1005 and 1006, which never go on the
// wire, and codes outside the registered (1000-1014) and private (3000-4999)
// ranges become 1000.
int sendableCloseCode(int code);

// The decoded form of one frame. Fields the type does not use stay empty.
//
// `Data` views the bytes of the received message: it is valid only while
// those bytes are; a consumer that keeps it copies it.
struct Frame {
  uint8_t Type = 0;
  uint32_t Sid = 0;
  double V = 0;
  std::string Client;
  std::string Version;
  std::string TunnelID;
  std::string URL;
  std::shared_ptr<const nlohmann::json> Limits;  // null when absent
  std::string MinClient;
  std::string Reason;
  std::string M;
  std::string P;
  HeaderPairs H;
  int S = 0;
  std::vector<std::string> Protocols;
  std::optional<std::string> Protocol;
  std::string_view Data;
  bool Binary = false;
  int Code = 0;
  uint32_t Bytes = 0;
};

// A ProtocolError (ErrorKind::Protocol) whose message is the formatted text.
template <typename... Args>
Error perr(std::string_view format, const Args&... args);

// --- General builders -------------------------------------------------------

// Writes a frame's header (the type byte and the stream id) into the
// kFrameHeaderSize bytes at `dst`, for a payload that the caller put behind
// it in place.
void writeFrameHeader(char* dst, uint8_t type, uint32_t sid);

// The type byte, the stream id and the payload, in one buffer of exactly
// 5 + payload.size() bytes.
std::string frame(uint8_t type, uint32_t sid, std::string_view payload);

// Compact JSON of `value`: members in insertion order, no white space, "<",
// ">" and "&" written as themselves, no line feed; invalid UTF-8 in strings
// becomes U+FFFD. Never throws.
std::string jsonBytes(const nlohmann::ordered_json& value);

// As jsonBytes, with DEL and the C1 controls escaped as well (\u007f,
// \u0080-\u009f): for lines that a person's terminal may show, where those
// characters could act as escape sequences.
std::string jsonTextBytes(const nlohmann::ordered_json& value);

// frame(type, sid, jsonBytes(value)). Does not check the size.
std::string jsonFrame(uint8_t type, uint32_t sid, const nlohmann::ordered_json& value);

// frame(type, sid, data), or "body frame over 64KiB" above 65536 bytes.
Result<std::string> bodyFrame(uint8_t type, uint32_t sid, std::string_view data);

// `headers` as a JSON array of [name, value] pairs; [] when empty.
nlohmann::ordered_json nonNil(const HeaderPairs& headers);

// --- Client encoders ----------------------------------------------------------

std::string encodeHello(std::string_view client, std::string_view version);
std::string encodeResHead(uint32_t sid, int status, const HeaderPairs& headers);
Result<std::string> encodeResBody(uint32_t sid, std::string_view data);
std::string encodeResEnd(uint32_t sid);
std::string encodeWsAccept(uint32_t sid, const std::optional<std::string>& protocol);
Result<std::string> encodeWsData(uint32_t sid, std::string_view data, bool binary);
std::string encodeWsClose(uint32_t sid, int code, std::string_view reason);
std::string encodeCredit(uint32_t sid, uint32_t count);
std::string encodeRst(uint32_t sid, int code, std::string_view reason);

// --- Service encoders (development service and tests) -------------------------

// `limits` null leaves the member out.
std::string encodeReady(std::string_view tunnelId, std::string_view url,
                        const nlohmann::ordered_json* limits, std::string_view minClient);
std::string encodeGoaway(std::string_view reason);
std::string encodeReqHead(uint32_t sid, std::string_view method, std::string_view target,
                          const HeaderPairs& headers);
Result<std::string> encodeReqBody(uint32_t sid, std::string_view data);
std::string encodeReqEnd(uint32_t sid);
std::string encodeWsOpen(uint32_t sid, const std::vector<std::string>& protocols,
                         std::string_view target, const HeaderPairs& headers);

// --- Decoder ------------------------------------------------------------------

// Checks one message against the format and returns its Frame, or a
// ProtocolError naming the first rule it breaks. `bytes` must outlive the
// Frame's Data.
Result<Frame> decodeFrame(std::string_view bytes);

// The sum over all pairs of jsLen(name) + jsLen(value).
size_t headerBytes(const HeaderPairs& pairs);

// The Goaway reasons the decoder accepts.
bool isGoawayReason(std::string_view reason);

}  // namespace bgt

#include "base/format.h"

namespace bgt {
template <typename... Args>
Error perr(std::string_view format, const Args&... args) {
  return Error::protocol(fmt(format, args...));
}
}  // namespace bgt
