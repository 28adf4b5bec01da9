/*
 * Checks how a CaptureStore limits what it holds, how PackedPairs keeps header pairs, and how a
 * record becomes JSON. The store hands out records by reference from add(); the tests fill in the
 * fields directly but pass body bytes through appendBody(), so the store can count them against
 * its byte bound. Later look-ups go by id, and find() gives null once the record has been evicted
 * or cleared.
 */
#include "inspect/capture.h"

#include <gtest/gtest.h>

#include <string>

namespace bgt {
namespace {

TEST(CaptureStore, KeepsTheNewestWithinTheRecordBound) {
  // The byte bound is far out of reach here, so the record count alone evicts: five adds under a
  // bound of 3 leave ids 3, 4 and 5.
  CaptureStore store({.MaxRecords = 3, .MaxBytes = size_t{1} << 30, .BodyPrefix = 16});
  for (int i = 0; i < 5; i++) {
    CaptureRecord& rec = store.add(RecordKind::Http);
    // A record made from an evicted one's buffers starts empty.
    EXPECT_TRUE(rec.path.empty() && rec.requestHeaders.empty() && rec.responseBody.data.empty());
    EXPECT_EQ(rec.status, 0);
    EXPECT_EQ(rec.outcome, RecordOutcome::Pending);
    rec.path = "/" + std::to_string(i);
    rec.status = 200;
    rec.outcome = RecordOutcome::Answered;
    rec.requestHeaders.assign({{"A", "b"}});
    store.appendBody(rec, rec.responseBody, "body");
  }
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.find(1), nullptr);
  EXPECT_EQ(store.find(2), nullptr);
  ASSERT_NE(store.find(3), nullptr);
  // Ids start at 1 and the loop at 0, so id 3 holds the path written at i = 2.
  EXPECT_EQ(store.find(3)->path, "/2");
  EXPECT_EQ(store.find(6), nullptr);
  auto newest = store.newest(2, [](const CaptureRecord&) { return true; });
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]->id, 5u);
  EXPECT_EQ(newest[1]->id, 4u);
  // Ids go on after a clear: a page that still shows an old id finds nothing.
  store.clear();
  EXPECT_EQ(store.add(RecordKind::Http).id, 6u);
  EXPECT_EQ(store.find(5), nullptr);
}

TEST(CaptureStore, BodyBytesEvictTheOldestButNeverTheRecordBeingWritten) {
  const size_t kBound = 256 * 1024;
  CaptureStore store({.MaxRecords = 500, .MaxBytes = kBound, .BodyPrefix = 64 * 1024});
  const std::string piece(16 * 1024, 'x');
  for (int i = 0; i < 20; i++) {
    CaptureRecord& rec = store.add(RecordKind::Http);
    const uint64_t id = rec.id;
    // 1 MiB arrives in pieces; only the prefix is kept, all of it counted.
    for (int p = 0; p < 64; p++) {
      // Looked up again for each piece, because appending can evict records and the one being
      // written must survive that.
      CaptureRecord* r = store.find(id);
      ASSERT_NE(r, nullptr) << "the record being written was evicted";
      store.appendBody(*r, r->responseBody, piece);
    }
    CaptureRecord* r = store.find(id);
    store.settle(*r);
    EXPECT_EQ(r->responseBody.size, 1 << 20);
    EXPECT_EQ(r->responseBody.data.size(), 64u * 1024);
    EXPECT_TRUE(r->responseBody.truncated());
    EXPECT_LE(store.bytes(), kBound);
  }
  // Each finished record keeps 64 KiB of body, so at most 256 / 64 = 4 of them fit the bound. The
  // lower limit shows that eviction does not empty the store down to the newest record.
  EXPECT_LT(store.size(), 5u);
  EXPECT_GE(store.size(), 2u);
}

TEST(PackedPairs, KeepsEveryByteAndTheOrder) {
  // The explicit length 3 keeps the NUL inside the value, which would otherwise end at "a". The
  // 300-byte value has a length that does not fit in one byte.
  const HeaderPairs pairs = {
      {"", ""}, {"X-Nul", std::string("a\0b", 3)}, {"X", std::string(300, 'v')}};
  const std::pair<std::string, std::string> host("Host", "h:1");
  PackedPairs packed;
  // The extra pair passed by pointer must come out ahead of the list.
  packed.assign(pairs, &host);
  HeaderPairs want = {host};
  want.insert(want.end(), pairs.begin(), pairs.end());
  EXPECT_EQ(packed.unpack(), want);
  packed.assign({});
  EXPECT_TRUE(packed.empty());
}

TEST(CaptureJSON, BodiesMasksAndSummaries) {
  CaptureStore store({.MaxRecords = 10, .MaxBytes = size_t{1} << 20, .BodyPrefix = 5});
  CaptureRecord& rec = store.add(RecordKind::Http);
  rec.method = "POST";
  rec.path = "/p";
  rec.requestHeaders.assign({{"authorization", "Bearer x"}, {"X-Api-Key", "k"}, {"Accept", "*/*"}});
  // Cut after 5 bytes, "ab" and two euro signs end inside the second one,
  // which the text leaves out.
  store.appendBody(rec, rec.requestBody, "ab\xE2\x82\xAC\xE2\x82\xAC");
  // 0xFF cannot occur in UTF-8, so this body has to go out as base64: 00 FF 01 becomes AP8B.
  store.appendBody(rec, rec.responseBody, std::string("\x00\xFF\x01", 3));
  rec.hasResponse = true;

  nlohmann::ordered_json masked = detailJSON(rec, false);
  EXPECT_EQ(masked["request"]["headers"][0][1], "[masked]");
  EXPECT_EQ(masked["request"]["headers"][1][1], "[masked]");
  EXPECT_EQ(masked["request"]["headers"][2][1], "*/*");
  EXPECT_EQ(detailJSON(rec, true)["request"]["headers"][0][1], "Bearer x");

  const auto& req = masked["request"]["body"];
  // 2 + 3 + 3 = 8 bytes came in and 5 were kept, which is "ab" and one euro sign.
  EXPECT_EQ(req["size"], 8);
  EXPECT_EQ(req["captured"], 5);
  EXPECT_EQ(req["truncated"], true);
  EXPECT_EQ(req["encoding"], "utf8");
  EXPECT_EQ(req["data"], "ab\xE2\x82\xAC");
  const auto& res = masked["response"]["body"];
  EXPECT_EQ(res["encoding"], "base64");
  EXPECT_EQ(res["data"], "AP8B");

  nlohmann::ordered_json s = summaryJSON(rec);
  // No status was assigned, and the summary shows that as null, not as 0.
  EXPECT_EQ(s["status"], nullptr);
  EXPECT_EQ(s["outcome"], "pending");
  EXPECT_EQ(s["durationMs"], nullptr);
  // The search ignores ASCII case, and this text occurs in the request body alone, so bodies are
  // searched too.
  EXPECT_TRUE(recordMatches(rec, "AB\xE2\x82\xAC"));
  EXPECT_FALSE(recordMatches(rec, "zz"));
}

}  // namespace
}  // namespace bgt
