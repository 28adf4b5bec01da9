// The strict frame decoder: checks one received message against the frame
// format and returns its Frame, or the first rule it breaks.

#include <array>
#include <climits>
#include <cmath>
#include <vector>

#include "base/json_depth.h"
#include "protocol/frame.h"
#include "protocol/frame_decode_internal.h"

namespace bgt {

namespace {

using nlohmann::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The count must match the list: a larger one would leave empty entries at the end, and
// isGoawayReason would then accept an empty reason.
constexpr std::array<std::string_view, 6> kGoawayReasons = {"suspended", "expired", "deleted",
                                                            "replaced",  "quota",   "disabled"};

// Builds the JSON value from parser events. Unlike the library's own builder it
// holds every number as a double (the protocol has no other kind of number)
// and lets the later of two equal member names win. parseJSON runs it with
// nesting capped at kMaxJsonDepth.
//
// Thread safety: one parse per object; distinct objects are independent.
class DomBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  json& root() { return root_; }

  // The parser stops once an event returns false. put() never returns null, so plain values let it
  // go on.
  bool null() { return put(json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(json(v)) != nullptr; }
  // Whole numbers above 2^53 may be rounded: 9007199254740993 is kept as 9007199254740992.
  bool number_integer(number_integer_t v) { return put(json(static_cast<double>(v))) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(json(static_cast<double>(v))) != nullptr; }
  bool number_float(number_float_t v, const string_t&) {
    // The library reports a number too large for a double as a parse error
    // before it gets here; this keeps the invariant local.
    if (!std::isfinite(v)) return false;
    return put(json(v)) != nullptr;
  }
  bool string(string_t& v) { return put(json(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return false; }  // not produced by the text parser

  bool start_object(std::size_t) { return open(json::object()); }
  // Keeps the name until put() moves it out for the value. One field is enough for nested objects:
  // the inner object is placed under its name before its own first key arrives.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  // Returning false ends the parse without throwing the exception passed in; parseJSON then
  // answers "bad json".
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Places `v` in the innermost open container (or as the root) and returns
  // where it now lives. Pointers into open containers stay valid: an open
  // container's parent gains no elements until it is closed, and object
  // members live in tree nodes.
  json* put(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<json::array_t&>().push_back(std::move(v));
      return &top->get_ref<json::array_t&>().back();
    }
    json& slot = top->get_ref<json::object_t&>()[std::move(key_)];
    slot = std::move(v);  // a repeated name replaces the earlier value
    return &slot;
  }
  // Places the empty container first and stacks its final address, so that later events fill it
  // inside the tree. For {"a":[1]} the stack holds the root, then also the array; 1 goes into the
  // array, and the two ends empty the stack.
  bool open(json&& container) {
    json* p = put(std::move(container));
    stack_.push_back(p);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

// Like the other payload decoders, takes a Frame whose Type and Sid are already set and returns at
// the first failing check, so the order of the checks decides which error is reported.
Result<Frame> decodeHello(Frame f, std::string_view payload) {
  auto obj = parseJSON(payload);
  if (!obj) return obj.error();
  const json& v = member(*obj, "v");
  if (!v.is_number()) return perr("bad hello");
  f.V = v.get<double>();
  auto client = jsonStr(member(*obj, "client"), "client", 64);
  if (!client) return client.error();
  f.Client = std::move(*client);
  auto version = jsonStr(member(*obj, "version"), "version", 64);
  if (!version) return version.error();
  f.Version = std::move(*version);
  return f;
}

Result<Frame> decodeReady(Frame f, std::string_view payload) {
  auto obj = parseJSON(payload);
  if (!obj) return obj.error();
  auto id = jsonStr(member(*obj, "tunnelId"), "tunnelId", 64);
  if (!id) return id.error();
  f.TunnelID = std::move(*id);
  auto url = jsonStr(member(*obj, "url"), "url", 8192);
  if (!url) return url.error();
  f.URL = std::move(*url);
  // Absent and null both leave Limits null. find() is used because the value is moved out of
  // `obj`; the const reference from member() would force a copy.
  if (auto it = obj->find("limits"); it != obj->end() && !it->is_null()) {
    f.Limits = std::make_shared<const json>(std::move(*it));
  }
  auto minClient = jsonStr(member(*obj, "minClient"), "minClient", 64);
  if (!minClient) return minClient.error();
  f.MinClient = std::move(*minClient);
  return f;
}

Result<Frame> decodeGoaway(Frame f, std::string_view payload) {
  auto obj = parseJSON(payload);
  if (!obj) return obj.error();
  const json& r = member(*obj, "reason");
  if (!r.is_string() || !isGoawayReason(r.get_ref<const std::string&>())) {
    return perr("bad goaway reason");
  }
  f.Reason = r.get<std::string>();
  return f;
}

Result<Frame> decodeReqHead(Frame f, std::string_view payload) {
  auto obj = parseJSON(payload);
  if (!obj) return obj.error();
  auto m = jsonStr(member(*obj, "m"), "method", 32);
  if (!m) return m.error();
  f.M = std::move(*m);
  auto p = jsonStr(member(*obj, "p"), "path", 8192);
  if (!p) return p.error();
  f.P = std::move(*p);
  auto h = jsonHeaders(member(*obj, "h"));
  if (!h) return h.error();
  f.H = std::move(*h);
  return f;
}

Result<Frame> decodeResHead(Frame f, std::string_view payload) {
  auto obj = parseJSON(payload);
  if (!obj) return obj.error();
  std::optional<int32_t> s = jsInt(member(*obj, "s"));
  // A whole number beyond 32 bits comes back from jsInt as INT32_MIN and so fails the lower bound;
  // 100 and 599 themselves pass.
  if (!s || *s < 100 || *s > 599) return perr("bad status");
  f.S = *s;
  auto h = jsonHeaders(member(*obj, "h"));
  if (!h) return h.error();
  f.H = std::move(*h);
  return f;
}

Result<Frame> decodeWsOpen(Frame f, std::string_view payload) {
  auto obj = parseJSON(payload);
  if (!obj) return obj.error();
  const json& protocols = member(*obj, "protocols");
  if (!protocols.is_array()) return perr("bad protocols");
  for (const json& p : protocols) {
    if (!p.is_string()) return perr("bad protocols");
  }
  f.Protocols.reserve(protocols.size());
  for (const json& p : protocols) f.Protocols.push_back(p.get<std::string>());
  auto path = jsonStr(member(*obj, "p"), "path", 8192);
  if (!path) return path.error();
  f.P = std::move(*path);
  auto h = jsonHeaders(member(*obj, "h"));
  if (!h) return h.error();
  f.H = std::move(*h);
  return f;
}

Result<Frame> decodeWsAccept(Frame f, std::string_view payload) {
  auto obj = parseJSON(payload);
  if (!obj) return obj.error();
  const json& p = member(*obj, "protocol");
  // An absent member reads as null and leaves Protocol unset, while an empty string sets it to "".
  if (p.is_string()) {
    f.Protocol = p.get<std::string>();
  } else if (!p.is_null()) {
    return perr("bad protocol");
  }
  return f;
}

Result<Frame> decodeWsClose(Frame f, std::string_view payload) {
  auto obj = parseJSON(payload);
  if (!obj) return obj.error();
  std::optional<int32_t> code = jsInt(member(*obj, "code"));
  // Anything but a whole number is refused, but the range is not checked: 1e10 gives INT32_MIN,
  // which sendableCloseCode would map to 1000.
  if (!code) return perr("bad close code");
  f.Code = *code;
  const json& r = member(*obj, "reason");
  // A missing or non-string reason leaves Reason empty, and a long one is cut, where jsonStr would
  // refuse the frame.
  if (r.is_string())
    f.Reason = std::string(jsSlice(r.get_ref<const std::string&>(), kMaxCloseReasonUnits));
  return f;
}

// Reads four big-endian bytes, which the caller must have checked are there; further bytes are
// ignored. Without the uint8_t casts a signed char would widen 0xFF to 0xFFFFFFFF. The bytes 00 00
// 01 02 give 256 + 2 = 258.
uint32_t readU32(std::string_view b) {
  return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) |
         (uint32_t(uint8_t(b[2])) << 8) | uint32_t(uint8_t(b[3]));
}

// The codes have gaps, such as 0x04 to 0x0f, so a range check would not do. A new type needs a
// case here and one in decodeFrame.
bool knownType(uint8_t t) {
  switch (t) {
    case kHello:
    case kReady:
    case kGoaway:
    case kReqHead:
    case kReqBody:
    case kReqEnd:
    case kResHead:
    case kResBody:
    case kResEnd:
    case kWsOpen:
    case kWsAccept:
    case kWsData:
    case kWsClose:
    case kCredit:
    case kRst:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isGoawayReason(std::string_view reason) {
  for (std::string_view r : kGoawayReasons) {
    if (r == reason) return true;
  }
  return false;
}

size_t headerBytes(const HeaderPairs& pairs) {
  size_t n = 0;
  for (const auto& [name, value] : pairs) n += jsLen(name) + jsLen(value);
  return n;
}

// Bounds the size before any other work, and returns nothing but an object, so the decoders can
// look up members at once.
Result<json> parseJSON(std::string_view payload) {
  if (payload.size() > kMaxJsonPayload) return perr("json frame too large");
  std::optional<std::string_view> text = fatalUTF8(payload);
  if (!text) return perr("bad json");
  // The parser would silently skip a second byte-order mark, and it takes a NUL
  // byte for the end of the input, accepting whatever follows. A raw NUL is
  // valid nowhere in JSON text, so refusing it up front keeps the parse strict.
  if (text->substr(0, kBom.size()) == kBom || text->find('\0') != std::string_view::npos) {
    return perr("bad json");
  }
  try {
    DomBuilder builder;
    if (!saxParseWithDepth(*text, builder, kMaxJsonDepth)) {
      return perr("bad json");
    }
    if (!builder.root().is_object()) return perr("json must be an object");
    return std::move(builder.root());
  } catch (const std::exception&) {
    return perr("bad json");
  }
}

// The result refers into `obj` or to a shared static null, so `obj` must outlive its use. Absent
// and null look alike to the caller, whose type check then handles both.
const json& member(const json& obj, std::string_view name) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(name);
  return it == obj.end() ? kNull : *it;
}

// `name` is only the label for the error: a bad "m" is reported as "bad method". The limit is
// inclusive and counts jsLen units, not bytes; an empty string passes.
Result<std::string> jsonStr(const json& value, std::string_view name, size_t limit) {
  if (!value.is_string()) return perr("bad %s", name);
  const auto& s = value.get_ref<const std::string&>();
  if (jsLen(s) > limit) return perr("bad %s", name);
  return s;
}

// Tells three cases apart: nullopt for anything but a whole number, INT32_MIN for a whole number
// outside 32 bits, otherwise the value. So 200.0 gives 200, 1.5 gives nullopt and 3e9 gives
// INT32_MIN.
std::optional<int32_t> jsInt(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // Must come before the cast, which is undefined for a double outside the target's range.
  if (d > double(INT32_MAX) || d < double(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(d);
}

Result<HeaderPairs> jsonHeaders(const json& value) {
  if (!value.is_array()) return perr("headers must be an array");
  HeaderPairs pairs;
  pairs.reserve(value.size());
  for (const json& e : value) {
    // The size is checked before e[0] and e[1], since indexing a const array out of bounds is
    // undefined.
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) {
      return perr("header must be a [name, value] pair");
    }
    pairs.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  if (headerBytes(pairs) > kMaxHeaderUnits) return perr("headers too large");
  return pairs;
}

// Stream id 0 stands for the connection itself, so connection-level frames must carry it and
// stream frames must not. An empty Status means success.
Status needSid(uint32_t sid, bool connectionLevel) {
  if (connectionLevel && sid != 0) return perr("control frame on a stream");
  if (!connectionLevel && sid == 0) return perr("stream frame on stream 0");
  return {};
}

// Checks the length, the type and the stream id before the payload is looked at. A message of
// exactly 5 bytes is long enough and has an empty payload.
Result<Frame> decodeFrame(std::string_view bytes) {
  if (bytes.size() < kFrameHeaderSize) return perr("short frame");
  Frame f;
  f.Type = static_cast<uint8_t>(bytes[0]);
  f.Sid = readU32(bytes.substr(1));
  if (!knownType(f.Type)) return perr("unknown frame type 0x%x", unsigned(f.Type));
  // Relies on the numbering: connection-level types are those up to kGoaway (0x03), so one added
  // with a higher code would be required to have a nonzero id.
  if (Status s = needSid(f.Sid, f.Type <= kGoaway); !s) return s.error();
  const std::string_view payload = bytes.substr(kFrameHeaderSize);

  switch (f.Type) {
    case kHello:
      return decodeHello(std::move(f), payload);
    case kReady:
      return decodeReady(std::move(f), payload);
    case kGoaway:
      return decodeGoaway(std::move(f), payload);
    case kReqHead:
      return decodeReqHead(std::move(f), payload);
    case kReqBody:
    case kResBody:
      if (payload.size() > kMaxBodyPiece) return perr("body frame over 64KiB");
      f.Data = payload;
      return f;
    case kReqEnd:
    case kResEnd:
      if (!payload.empty()) return perr("unexpected payload");
      return f;
    case kResHead:
      return decodeResHead(std::move(f), payload);
    case kWsOpen:
      return decodeWsOpen(std::move(f), payload);
    case kWsAccept:
      return decodeWsAccept(std::move(f), payload);
    case kWsData:
      if (payload.empty() || (payload[0] != 1 && payload[0] != 2)) {
        return perr("bad ws data kind");
      }
      // The kind byte does not count toward the limit, so the payload may have 1048577 bytes.
      if (payload.size() - 1 > kMaxWsMessage) return perr("ws message over 1MiB");
      f.Binary = payload[0] == 2;
      f.Data = payload.substr(1);
      return f;
    case kWsClose:
      return decodeWsClose(std::move(f), payload);
    case kCredit:
      if (payload.size() != 4) return perr("bad credit");
      f.Bytes = readU32(payload);
      return f;
    case kRst: {
      if (payload.size() < 2) return perr("bad rst");
      // Big-endian, and never negative thanks to the uint8_t casts: 0x03 0xE8 gives 3 * 256 + 232
      // = 1000.
      f.Code = (int(uint8_t(payload[0])) << 8) | int(uint8_t(payload[1]));
      std::optional<std::string_view> reason = fatalUTF8(payload.substr(2));
      if (!reason) return perr("bad rst reason");
      f.Reason = std::string(*reason);
      return f;
    }
  }
  return perr("unknown frame type 0x%x", unsigned(f.Type));  // not reached
}

}  // namespace bgt
