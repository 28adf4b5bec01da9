// Fuzzes the HTTP/1.1 response reader as the local transport uses it: a head
// and then the whole body, the stream handing out its bytes in pieces whose
// sizes the input picks. Whatever the bytes, the reader must end, return body
// pieces within its limit, and read the same response whatever the piece
// sizes: the result with the chosen sizes must equal the result with the
// input handed over whole.
//
// Input: a flags byte (bit 0: the request was HEAD), a byte giving the number
// of piece sizes (1 to 8) and those sizes (one byte each, 0 meaning 64 KiB),
// then the server's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/buf_reader.h"
#include "net/http1.h"
#include "net/stream.h"

namespace {

using namespace bgt;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Read {
  bool headOk = false;
  int status = 0;
  BodyFraming framing = BodyFraming::None;
  std::string body;
  bool bodyOk = false;
  std::string rest;  // bytes behind a complete response
};

Read readResponse(std::string_view bytes, std::vector<size_t> pieces, bool head) {
  MemoryStream stream(bytes, std::move(pieces));
  BufReader r(stream);
  HttpResponseReader reader(r, head);
  Read out;
  Result<HttpResponseHead> h = reader.readHead();
  if (!h.ok()) return out;
  out.headOk = true;
  out.status = h->Status;
  out.framing = h->Framing;
  if (out.status < 100 || out.status > 999) fail("status out of range");
  if (h->Framing == BodyFraming::Length && h->ContentLength == 0) fail("empty length body");
  std::string buf(kMaxBodyPiece + 16, '\0');
  for (;;) {
    Result<size_t> got = reader.readBody(buf.data(), buf.size());
    if (!got.ok()) return out;
    if (*got > kMaxBodyPiece) fail("body piece over the limit");
    if (*got == 0) break;
    out.body.append(buf.data(), *got);
  }
  if (!reader.bodyDone()) fail("body ended without being done");
  if (h->Framing == BodyFraming::Length && out.body.size() != h->ContentLength) {
    fail("length body of the wrong size");
  }
  out.bodyOk = true;
  char rest[4096];
  for (;;) {
    Result<size_t> got = r.read(rest, sizeof rest);
    if (!got.ok() || *got == 0) break;
    out.rest.append(rest, *got);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool head = (data[0] & 1) != 0;
  size_t count = 1 + data[1] % 8;
  if (size < 2 + count) return 0;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; i++) pieces.push_back(data[2 + i] == 0 ? 65536 : data[2 + i]);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2 + count, size - 2 - count);

  Read chosen = readResponse(bytes, pieces, head);
  Read whole = readResponse(bytes, {SIZE_MAX}, head);
  if (chosen.headOk != whole.headOk || chosen.status != whole.status ||
      chosen.framing != whole.framing) {
    fail("head differs with the piece sizes");
  }
  if (chosen.bodyOk != whole.bodyOk) fail("body outcome differs with the piece sizes");
  if (chosen.bodyOk && (chosen.body != whole.body || chosen.rest != whole.rest)) {
    fail("body or what follows differs with the piece sizes");
  }
  return 0;
}
