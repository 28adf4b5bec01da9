/*
 * Keeps recent HTTP and WebSocket exchanges in memory, within a limit on their number and one on
 * their bytes, and turns them into JSON. A record enters through add(), grows through
 * appendBody(), and has its spare memory trimmed by settle(). Each of these steps updates the
 * record's cost and the store's running total, then drops records from the oldest end while a
 * limit is exceeded. Header lists are packed into one string per list, and full records hand their
 * buffers on to new ones. The JSON functions only read a record, masking secret header values
 * unless told to reveal them.
 */
#include "inspect/capture.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "client/request_log.h"

namespace bgt {

namespace {

// What one record costs beyond its strings: the record itself and the
// bookkeeping around it.
constexpr size_t kRecordOverhead = sizeof(CaptureRecord) + 64;

// Buffers up to this size stay with a record that is reused.
constexpr size_t kKeptCapacity = 4096;

size_t pairsCost(const PackedPairs& pairs) { return pairs.capacity(); }

// A capacity of 15 or less counts as nothing: such short text normally sits inside the string
// object, which sizeof(CaptureRecord) already covers. Above that, the extra byte is the
// terminating null.
size_t stringCost(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Counts capacities, not lengths, so an emptied buffer that a reused record still holds is paid
// for too. A string or header field added to the record must be added here as well, or the byte
// limit will not see it.
size_t recordCost(const CaptureRecord& r) {
  return kRecordOverhead + stringCost(r.method) + stringCost(r.path) + stringCost(r.note) +
         stringCost(r.closeReason) + pairsCost(r.requestHeaders) + pairsCost(r.forwardedHeaders) +
         pairsCost(r.responseHeaders) + stringCost(r.requestBody.data) +
         stringCost(r.responseBody.data);
}

// The longest prefix of `data` that does not end inside a UTF-8 sequence: a
// body cut at the prefix size may end in the middle of a character.
std::string_view wholeCharacters(std::string_view data, bool truncated) {
  if (!truncated) return data;
  size_t cut = data.size();
  // Three steps back are enough, because a UTF-8 sequence has at most four bytes and a cut one
  // lacks at least its last. With a body ending in E2 82, the first step skips 82, the second
  // finds E2, which needs 3 bytes but has 2, and both are cut off.
  for (size_t back = 1; back <= 3 && back <= data.size(); back++) {
    auto b = static_cast<unsigned char>(data[data.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (b >= 0xC0) {
      size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (need > back) cut = data.size() - back;
    }
    break;
  }
  return data.substr(0, cut);
}

nlohmann::ordered_json bodyJSON(const CapturedBody& body) {
  nlohmann::ordered_json j;
  j["size"] = body.size;
  j["captured"] = body.data.size();
  j["truncated"] = body.truncated();
  // Without this trimming, a text body cut in mid-character would fail the UTF-8 test and be shown
  // as base64. The text may therefore be up to three bytes shorter than "captured" says, while the
  // base64 branch encodes all the stored bytes.
  std::string_view text = wholeCharacters(body.data, body.truncated());
  if (utf8::valid(text)) {
    j["encoding"] = "utf8";
    j["data"] = std::string(text);
  } else {
    j["encoding"] = "base64";
    j["data"] = base64Encode(body.data);
  }
  return j;
}

nlohmann::ordered_json pairsJSON(const PackedPairs& pairs, bool reveal) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  pairs.forEach([&](std::string_view name, std::string_view value) {
    // Each header becomes a two-element array rather than an object key, so repeated names and
    // their order survive.
    a.push_back(
        {std::string(name), std::string(!reveal && secretHeader(name) ? kMaskedValue : value)});
  });
  return a;
}

// Empties `s`, keeping its buffer when it is small.
void clearKeeping(std::string& s) {
  if (s.capacity() > kKeptCapacity) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// `value`, or null when it is not `present`.
template <typename T>
nlohmann::ordered_json orNull(bool present, const T& value) {
  return present ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}
template <typename T>
nlohmann::ordered_json orNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

const char* endedByName(WsEndedBy by) {
  switch (by) {
    case WsEndedBy::Visitor:
      return "visitor";
    case WsEndedBy::Local:
      return "local";
    case WsEndedBy::Tunnel:
      return "tunnel";
  }
  return "tunnel";
}

std::optional<int64_t> millisBetween(WallTime from, const std::optional<WallTime>& to) {
  if (!to) return std::nullopt;
  return wholeMillis(from, *to);
}

bool containsFolded(std::string_view hay, std::string_view needle) {
  // An empty search text matches every record. Only ASCII letters are folded; other bytes must
  // match exactly.
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return ascii::lower(a) == ascii::lower(b); });
  return it != hay.end();
}

}  // namespace

std::string_view outcomeName(RecordOutcome o) {
  switch (o) {
    case RecordOutcome::Pending:
      return "pending";
    case RecordOutcome::Answered:
      return "answered";
    case RecordOutcome::LocalFailure:
      return "local_failure";
    case RecordOutcome::Aborted:
      return "aborted";
    case RecordOutcome::Reset:
      return "reset";
    case RecordOutcome::Cancelled:
      return "cancelled";
    case RecordOutcome::Open:
      return "open";
    case RecordOutcome::Closed:
      return "closed";
  }
  return "pending";
}

bool secretHeader(std::string_view name) {
  for (std::string_view s :
       {"authorization", "cookie", "set-cookie", "proxy-authorization", "x-api-key"}) {
    if (ascii::iequals(name, s)) return true;
  }
  return false;
}

// Writes a four-byte length in the machine's own byte order, then the bytes, so a value may hold
// any character without escaping. The format is meant for take() in the same process, not for
// storage.
void PackedPairs::append(std::string_view s) {
  auto n = static_cast<uint32_t>(s.size());
  text_.append(reinterpret_cast<const char*>(&n), sizeof n);
  text_.append(s);
}

// `rest` must begin at a length written by append(). The result points into the packed text, so it
// is valid only until that text changes.
std::string_view PackedPairs::take(std::string_view& rest) {
  uint32_t n = 0;
  // Copied rather than read through a pointer, since a length that follows text of arbitrary size
  // may be unaligned.
  std::memcpy(&n, rest.data(), sizeof n);
  std::string_view out = rest.substr(sizeof n, n);
  rest.remove_prefix(sizeof n + n);
  return out;
}

void PackedPairs::assign(const HeaderPairs& pairs,
                         const std::pair<std::string, std::string>* first) {
  text_.clear();
  size_t size = 0;
  // The 8 is the two four-byte lengths of a pair: "a" with "bc" takes 3 + 8 = 11 bytes. Reserving
  // the sum avoids repeated growth, whose spare capacity would count towards the record's cost.
  if (first != nullptr) size += first->first.size() + first->second.size() + 8;
  for (const auto& [name, value] : pairs) size += name.size() + value.size() + 8;
  text_.reserve(size);
  if (first != nullptr) {
    append(first->first);
    append(first->second);
  }
  for (const auto& [name, value] : pairs) {
    append(name);
    append(value);
  }
}

HeaderPairs PackedPairs::unpack() const {
  HeaderPairs out;
  forEach([&](std::string_view name, std::string_view value) {
    out.emplace_back(std::string(name), std::string(value));
  });
  return out;
}

void PackedPairs::release(size_t keep) {
  if (text_.capacity() > keep) {
    std::string().swap(text_);
  } else {
    text_.clear();
  }
}

std::unique_ptr<CaptureRecord> CaptureStore::recycleOldest() {
  // Reuse starts only once the store holds its full number of records; until then add() allocates
  // a new one.
  if (records_.empty() || records_.size() < limits_.MaxRecords) return nullptr;
  std::unique_ptr<CaptureRecord> old = std::move(records_.front());
  records_.pop_front();
  // The old cost leaves the total before the buffers are touched; add() measures the record again
  // and adds the new cost.
  bytes_ -= old->cost;
  // The buffers move into a fresh record, so that every other field starts
  // from its default whatever fields the record gains later.
  CaptureRecord fresh;
  clearKeeping(old->method);
  clearKeeping(old->path);
  clearKeeping(old->requestBody.data);
  clearKeeping(old->responseBody.data);
  old->requestHeaders.release(kKeptCapacity);
  old->forwardedHeaders.release(kKeptCapacity);
  old->responseHeaders.release(kKeptCapacity);
  fresh.method.swap(old->method);
  fresh.path.swap(old->path);
  fresh.requestBody.data.swap(old->requestBody.data);
  fresh.responseBody.data.swap(old->responseBody.data);
  std::swap(fresh.requestHeaders, old->requestHeaders);
  std::swap(fresh.forwardedHeaders, old->forwardedHeaders);
  std::swap(fresh.responseHeaders, old->responseHeaders);
  *old = std::move(fresh);
  return old;
}

CaptureRecord& CaptureStore::add(RecordKind kind) {
  std::unique_ptr<CaptureRecord> rec = recycleOldest();
  if (!rec) rec = std::make_unique<CaptureRecord>();
  // Ids must stay consecutive along the queue, because find() computes a position from them.
  // clear() does not reset the counter, so an old id is not given to a later record.
  rec->id = nextId_++;
  rec->kind = kind;
  rec->cost = recordCost(*rec);
  bytes_ += rec->cost;
  records_.push_back(std::move(rec));
  CaptureRecord& added = *records_.back();
  // The new record itself is exempt, so the returned reference is valid even when that record
  // alone exceeds the byte limit. A later add() or recount of another record may evict it.
  evictFor(&added);
  return added;
}

CaptureRecord* CaptureStore::find(uint64_t id) {
  if (records_.empty() || id < records_.front()->id) return nullptr;
  // Records leave only from the front or all at once, so the distance between ids is the index.
  // With 41 at the front and three records, id 43 is at index 2, while 44 gives 3 and finds
  // nothing.
  uint64_t at = id - records_.front()->id;
  if (at >= records_.size()) return nullptr;
  return records_[at].get();
}

const CaptureRecord* CaptureStore::find(uint64_t id) const {
  return const_cast<CaptureStore*>(this)->find(id);
}

void CaptureStore::appendBody(CaptureRecord& rec, CapturedBody& body, std::string_view data) {
  body.size += static_cast<int64_t>(data.size());
  // The size counts all bytes seen, but only the prefix is stored. With a prefix of 100 and 90
  // bytes held, 25 more leave room for 10, and the size grows by 25. The inner min keeps the
  // unsigned subtraction from wrapping.
  size_t room = limits_.BodyPrefix - std::min(limits_.BodyPrefix, body.data.size());
  if (room == 0 || data.empty()) return;
  body.data.append(data.substr(0, room));
  recount(rec);
}

// Must follow any change to a record's strings or header lists, so that the total remains the sum
// of the stored costs. It may evict older records, so pointers to those must not be used
// afterwards.
void CaptureStore::recount(CaptureRecord& rec) {
  size_t now = recordCost(rec);
  bytes_ = bytes_ - rec.cost + now;
  rec.cost = now;
  evictFor(&rec);
}

void CaptureStore::settle(CaptureRecord& rec) {
  // Only a large buffer with much room to spare is worth a copy: small ones
  // are reused by the record that follows, and every request ends here.
  for (std::string* data : {&rec.requestBody.data, &rec.responseBody.data}) {
    // Shrinks when the slack exceeds a quarter of the content: 7000 bytes in a buffer of 10000
    // leave 3000, above 1750, but 9000 bytes leave 1000, below 2250.
    if (data->capacity() > kKeptCapacity && data->capacity() - data->size() > data->size() / 4) {
      data->shrink_to_fit();
    }
  }
  recount(rec);
}

void CaptureStore::clear() {
  records_.clear();
  bytes_ = 0;
}

void CaptureStore::evictFor(const CaptureRecord* keep) {
  // Stops at `keep` even if a limit is still exceeded, so records newer than it are not dropped on
  // its behalf. Removing only from the front also keeps the ids consecutive.
  while (!records_.empty() && records_.front().get() != keep &&
         (records_.size() > limits_.MaxRecords || bytes_ > limits_.MaxBytes)) {
    bytes_ -= records_.front()->cost;
    records_.pop_front();
  }
}

nlohmann::ordered_json summaryJSON(const CaptureRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["kind"] = r.kind == RecordKind::Http ? "http" : "ws";
  j["method"] = r.method;
  j["path"] = r.path;
  // Zero stands for "not set" in the status, and likewise in replayOf and closeCode, and is shown
  // as null.
  j["status"] = orNull(r.status != 0, r.status);
  j["outcome"] = outcomeName(r.outcome);
  j["start"] = isoTime(r.start);
  j["durationMs"] = orNull(millisBetween(r.start, r.end));
  // A WebSocket record reports its message byte counters here; an HTTP record reports full body
  // sizes, including bytes beyond the stored prefix.
  j["requestBytes"] = r.kind == RecordKind::Http ? r.requestBody.size : r.bytesIn;
  j["responseBytes"] = r.kind == RecordKind::Http ? r.responseBody.size : r.bytesOut;
  j["replayOf"] = orNull(r.replayOf != 0, r.replayOf);
  return j;
}

// `reveal` affects header values only; bodies, path and note are output as stored in either case.
nlohmann::ordered_json detailJSON(const CaptureRecord& r, bool reveal) {
  nlohmann::ordered_json j = summaryJSON(r);
  j["firstByteMs"] = orNull(millisBetween(r.start, r.firstByte));
  j["note"] = r.note;
  nlohmann::ordered_json req;
  req["headers"] = pairsJSON(r.requestHeaders, reveal);
  req["forwardedHeaders"] = pairsJSON(r.forwardedHeaders, reveal);
  req["body"] = bodyJSON(r.requestBody);
  j["request"] = std::move(req);
  if (r.hasResponse) {
    nlohmann::ordered_json res;
    res["headers"] = pairsJSON(r.responseHeaders, reveal);
    res["body"] = bodyJSON(r.responseBody);
    j["response"] = std::move(res);
  } else {
    j["response"] = nullptr;
  }
  if (r.kind == RecordKind::Ws) {
    nlohmann::ordered_json ws;
    ws["messagesIn"] = r.messagesIn;
    ws["messagesOut"] = r.messagesOut;
    ws["bytesIn"] = r.bytesIn;
    ws["bytesOut"] = r.bytesOut;
    ws["closeCode"] = orNull(r.closeCode != 0, r.closeCode);
    ws["closeReason"] = r.closeReason;
    ws["closedBy"] = r.closedBy ? nlohmann::ordered_json(endedByName(*r.closedBy)) : nullptr;
    j["ws"] = std::move(ws);
  }
  return j;
}

bool recordMatches(const CaptureRecord& r, std::string_view text) {
  // Body text beyond the stored prefix cannot match, and headers are not searched.
  return containsFolded(r.path, text) || containsFolded(r.requestBody.data, text) ||
         containsFolded(r.responseBody.data, text);
}

}  // namespace bgt
