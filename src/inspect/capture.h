// The inspector's records: what each request through the tunnel (and each
// replay) looked like, kept in memory only, newest last, within a bound on
// their number and on their bytes; the oldest go first. Pure: the inspector
// feeds it from the client's events and renders it for its API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http_syntax.h"
#include "client/observer.h"

namespace bgt {

// Header pairs packed into one buffer, each name and value behind its length,
// so that a record's header list costs one allocation to keep and one to
// let go, however many lines it has.
//
// Thread safety: a plain value.
class PackedPairs {
 public:
  PackedPairs() = default;
  PackedPairs(const HeaderPairs& pairs) { assign(pairs); }  // NOLINT: implicit

  // Replaces the pairs with `first` (when not null) followed by `pairs`.
  void assign(const HeaderPairs& pairs, const std::pair<std::string, std::string>* first = nullptr);
  void clear() { text_.clear(); }
  bool empty() const { return text_.empty(); }
  // Calls `fn(name, value)` for each pair in order.
  template <typename Fn>
  void forEach(Fn fn) const {
    std::string_view rest = text_;
    while (!rest.empty()) {
      std::string_view name = take(rest);
      std::string_view value = take(rest);
      fn(name, value);
    }
  }
  HeaderPairs unpack() const;
  size_t capacity() const { return text_.capacity(); }
  // Lets a large buffer go; keeps a small one for reuse.
  void release(size_t keep);

 private:
  static std::string_view take(std::string_view& rest);
  void append(std::string_view s);

  std::string text_;
};

// The first bytes of a body, and how long it was in all.
struct CapturedBody {
  std::string data;
  int64_t size = 0;
  bool truncated() const { return size > static_cast<int64_t>(data.size()); }
};

enum class RecordKind { Http, Ws };

// What a record says about how its stream went.
enum class RecordOutcome {
  Pending,
  Answered,
  LocalFailure,
  Aborted,
  Reset,
  Cancelled,
  Open,
  Closed
};

std::string_view outcomeName(RecordOutcome o);

struct CaptureRecord {
  uint64_t id = 0;
  RecordKind kind = RecordKind::Http;
  uint64_t replayOf = 0;
  std::string method;
  std::string path;
  WallTime start;
  std::optional<WallTime> firstByte;  // the answer's head
  std::optional<WallTime> end;
  int status = 0;  // 0 until known
  RecordOutcome outcome = RecordOutcome::Pending;
  std::string note;
  PackedPairs requestHeaders;    // the visitor's
  PackedPairs forwardedHeaders;  // as sent to the local server, Host first
  bool forwarded = false;        // forwardedHeaders hold a request that went out
  PackedPairs responseHeaders;
  bool hasResponse = false;
  CapturedBody requestBody;
  CapturedBody responseBody;
  // WebSocket streams: messages and bytes each way ("in": from the visitor).
  int64_t messagesIn = 0, messagesOut = 0, bytesIn = 0, bytesOut = 0;
  int closeCode = 0;
  std::string closeReason;
  std::optional<WsEndedBy> closedBy;

  // The bytes this record is counted for against the store's bound.
  size_t cost = 0;
};

// The header names whose values are shown masked unless asked for: they
// carry sign-ins and tokens.
bool secretHeader(std::string_view name);
inline constexpr std::string_view kMaskedValue = "[masked]";

struct CaptureLimits {
  size_t MaxRecords = 500;
  size_t MaxBytes = size_t{32} << 20;
  size_t BodyPrefix = 65536;  // bytes kept of each body
};

// Thread safety: not safe; the loop's thread alone uses it.
class CaptureStore {
 public:
  explicit CaptureStore(CaptureLimits limits) : limits_(limits) {}

  // A new record at the end; older ones go while the bounds are passed (the
  // oldest's buffers are reused for it when the record bound is reached). The
  // returned pointer stays valid until the record is evicted or cleared:
  // look records up by id instead of keeping it.
  CaptureRecord& add(RecordKind kind);
  // The record `id`, or null when it is gone (or never was).
  CaptureRecord* find(uint64_t id);
  const CaptureRecord* find(uint64_t id) const;

  // Appends body bytes to `body` of record `rec` up to the prefix size, and
  // counts all of them.
  void appendBody(CaptureRecord& rec, CapturedBody& body, std::string_view data);
  // Counts a change in the record's size (headers set later) and evicts the
  // oldest records while the bounds are passed; `rec` itself stays.
  void recount(CaptureRecord& rec);
  // Lets a finished record's large, mostly empty body buffers shrink to
  // their contents.
  void settle(CaptureRecord& rec);

  void clear();

  // Records newest first, as many as `limit`, that `keep` accepts.
  template <typename Pred>
  std::vector<const CaptureRecord*> newest(size_t limit, Pred keep) const {
    std::vector<const CaptureRecord*> out;
    for (auto it = records_.rbegin(); it != records_.rend() && out.size() < limit; ++it) {
      if (keep(**it)) out.push_back(it->get());
    }
    return out;
  }

  size_t size() const { return records_.size(); }
  size_t bytes() const { return bytes_; }
  const CaptureLimits& limits() const { return limits_; }

 private:
  void evictFor(const CaptureRecord* keep);
  // The oldest record emptied for reuse, when the record bound is reached.
  std::unique_ptr<CaptureRecord> recycleOldest();

  CaptureLimits limits_;
  // In id order, ids contiguous from the front's.
  std::deque<std::unique_ptr<CaptureRecord>> records_;
  uint64_t nextId_ = 1;
  size_t bytes_ = 0;
};

// A record as the API shows it: the summary alone, or everything. Secret
// header values are masked unless `reveal`.
nlohmann::ordered_json summaryJSON(const CaptureRecord& rec);
nlohmann::ordered_json detailJSON(const CaptureRecord& rec, bool reveal);

// True when `text` occurs in the record's path or captured bodies, ignoring
// ASCII case.
bool recordMatches(const CaptureRecord& rec, std::string_view text);

}  // namespace bgt
