// Frame builders and the encoders of every frame either side sends.

#include "protocol/frame.h"

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace bgt {

namespace {

using nlohmann::ordered_json;

// Appends the type byte and the big-endian stream id.
void putHeader(std::string& out, uint8_t type, uint32_t sid) {
  char h[kFrameHeaderSize] = {static_cast<char>(type), static_cast<char>(sid >> 24),
                              static_cast<char>(sid >> 16), static_cast<char>(sid >> 8),
                              static_cast<char>(sid)};
  out.append(h, sizeof h);
}

// Serialises `value` into a per-thread scratch buffer that keeps its capacity
// between calls and hands the text to `use`, so that the result is built in a
// buffer of exactly its size with a single allocation.
template <typename F>
std::string withDump(const ordered_json& value, F use) {
  thread_local std::string scratch;
  scratch.clear();
  try {
    nlohmann::detail::serializer<ordered_json> s(
        nlohmann::detail::output_adapter<char, std::string>(scratch), ' ',
        nlohmann::json::error_handler_t::replace);
    s.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  } catch (...) {
    // With invalid UTF-8 replaced, serialising can only fail when memory runs
    // out; there is no sensible frame to send then.
    std::abort();
  }
  std::string out = use(std::string_view(scratch));
  // An unusually large value should not pin its memory in this thread.
  if (scratch.capacity() > 4 * kMaxJsonPayload) std::string().swap(scratch);
  return out;
}

ordered_json jsonString(std::string_view s) { return ordered_json(std::string(s)); }

}  // namespace

void writeFrameHeader(char* dst, uint8_t type, uint32_t sid) {
  dst[0] = static_cast<char>(type);
  dst[1] = static_cast<char>(sid >> 24);
  dst[2] = static_cast<char>(sid >> 16);
  dst[3] = static_cast<char>(sid >> 8);
  dst[4] = static_cast<char>(sid);
}

std::string frame(uint8_t type, uint32_t sid, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  putHeader(out, type, sid);
  out.append(payload);
  return out;
}

std::string jsonBytes(const ordered_json& value) {
  return withDump(value, [](std::string_view text) { return std::string(text); });
}

std::string jsonTextBytes(const ordered_json& value) {
  return withDump(value, [](std::string_view text) {
    // The dump is valid UTF-8 whose only bytes above 0x7e sit inside strings,
    // so DEL is the byte 0x7f and a C1 control the pair 0xc2 0x80-0x9f.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b == 0x7f) {
        out.append("\\u007f");
      } else if (b == 0xc2 && i + 1 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto c = static_cast<unsigned char>(text[++i]);
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  });
}

std::string jsonFrame(uint8_t type, uint32_t sid, const ordered_json& value) {
  return withDump(value, [&](std::string_view text) { return frame(type, sid, text); });
}

Result<std::string> bodyFrame(uint8_t type, uint32_t sid, std::string_view data) {
  if (data.size() > kMaxBodyPiece) return perr("body frame over 64KiB");
  return frame(type, sid, data);
}

ordered_json nonNil(const HeaderPairs& headers) {
  ordered_json arr = ordered_json::array();
  for (const auto& [name, value] : headers) {
    ordered_json pair = ordered_json::array();
    pair.push_back(name);
    pair.push_back(value);
    arr.push_back(std::move(pair));
  }
  return arr;
}

// --- Client encoders ----------------------------------------------------------

std::string encodeHello(std::string_view client, std::string_view version) {
  ordered_json v = ordered_json::object();
  v["v"] = 1;
  v["client"] = jsonString(client);
  v["version"] = jsonString(version);
  return jsonFrame(kHello, 0, v);
}

std::string encodeResHead(uint32_t sid, int status, const HeaderPairs& headers) {
  ordered_json v = ordered_json::object();
  v["s"] = status;
  v["h"] = nonNil(headers);
  return jsonFrame(kResHead, sid, v);
}

Result<std::string> encodeResBody(uint32_t sid, std::string_view data) {
  return bodyFrame(kResBody, sid, data);
}

std::string encodeResEnd(uint32_t sid) { return frame(kResEnd, sid, {}); }

std::string encodeWsAccept(uint32_t sid, const std::optional<std::string>& protocol) {
  ordered_json v = ordered_json::object();
  v["protocol"] = protocol ? ordered_json(*protocol) : ordered_json(nullptr);
  return jsonFrame(kWsAccept, sid, v);
}

Result<std::string> encodeWsData(uint32_t sid, std::string_view data, bool binary) {
  if (data.size() > kMaxWsMessage) return perr("ws message over 1MiB");
  std::string out;
  out.reserve(kFrameHeaderSize + 1 + data.size());
  putHeader(out, kWsData, sid);
  out.push_back(binary ? 2 : 1);
  out.append(data);
  return out;
}

int sendableCloseCode(int code) {
  if (code == 1005 || code == 1006) return 1000;
  if ((code >= 1000 && code <= 1014) || (code >= 3000 && code <= 4999)) return code;
  return 1000;
}

std::string encodeWsClose(uint32_t sid, int code, std::string_view reason) {
  ordered_json v = ordered_json::object();
  v["code"] = code;
  v["reason"] = jsonString(reason);
  return jsonFrame(kWsClose, sid, v);
}

std::string encodeCredit(uint32_t sid, uint32_t count) {
  const char c[4] = {static_cast<char>(count >> 24), static_cast<char>(count >> 16),
                     static_cast<char>(count >> 8), static_cast<char>(count)};
  return frame(kCredit, sid, std::string_view(c, sizeof c));
}

std::string encodeRst(uint32_t sid, int code, std::string_view reason) {
  // The reason must be UTF-8: a receiver refuses the whole frame otherwise,
  // and a cause taken from the outside world may hold any bytes. The cut keeps
  // invalid bytes one unit each, as their replacement counts, so cutting first
  // and repairing the shorter text gives the same result.
  std::string scratch;
  std::string_view cut = lossyUTF8(jsSlice(reason, kMaxRstReasonUnits), scratch);
  const auto low = static_cast<uint16_t>(code);
  std::string out;
  out.reserve(kFrameHeaderSize + 2 + cut.size());
  putHeader(out, kRst, sid);
  out.push_back(static_cast<char>(low >> 8));
  out.push_back(static_cast<char>(low));
  out.append(cut);
  return out;
}

// --- Service encoders -----------------------------------------------------------

std::string encodeReady(std::string_view tunnelId, std::string_view url, const ordered_json* limits,
                        std::string_view minClient) {
  ordered_json v = ordered_json::object();
  v["tunnelId"] = jsonString(tunnelId);
  v["url"] = jsonString(url);
  if (limits != nullptr) v["limits"] = *limits;
  v["minClient"] = jsonString(minClient);
  return jsonFrame(kReady, 0, v);
}

std::string encodeGoaway(std::string_view reason) {
  ordered_json v = ordered_json::object();
  v["reason"] = jsonString(reason);
  return jsonFrame(kGoaway, 0, v);
}

std::string encodeReqHead(uint32_t sid, std::string_view method, std::string_view target,
                          const HeaderPairs& headers) {
  ordered_json v = ordered_json::object();
  v["m"] = jsonString(method);
  v["p"] = jsonString(target);
  v["h"] = nonNil(headers);
  return jsonFrame(kReqHead, sid, v);
}

Result<std::string> encodeReqBody(uint32_t sid, std::string_view data) {
  return bodyFrame(kReqBody, sid, data);
}

std::string encodeReqEnd(uint32_t sid) { return frame(kReqEnd, sid, {}); }

std::string encodeWsOpen(uint32_t sid, const std::vector<std::string>& protocols,
                         std::string_view target, const HeaderPairs& headers) {
  ordered_json v = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const std::string& p : protocols) list.push_back(p);
  v["protocols"] = std::move(list);
  v["p"] = jsonString(target);
  v["h"] = nonNil(headers);
  return jsonFrame(kWsOpen, sid, v);
}

}  // namespace bgt
