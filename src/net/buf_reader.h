// Buffered reading over a Stream, and a Stream over bytes in memory for
// tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.h"

namespace bgt {

// The error of a stream that ended in the middle of something.
Error unexpectedEof();

// A Stream that reads from bytes in memory and discards writes (fuzzing,
// tests). Each read returns at most the next of `pieces` bytes, the sizes
// taken in turn (a size of 0 counts as 1).
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::string_view bytes, size_t piece = SIZE_MAX)
      : MemoryStream(bytes, std::vector<size_t>{piece}) {}
  MemoryStream(std::string_view bytes, std::vector<size_t> pieces);
  Result<size_t> read(char* buf, size_t n) override;
  Status write(std::string_view) override { return {}; }
  void setDeadline(Deadline) override {}
  void shutdown() override { rest_ = {}; }
  void close() override { rest_ = {}; }
  bool plain() const override { return true; }

 private:
  std::string_view rest_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
};

// A read buffer over a Stream. Bytes read ahead stay in the buffer for the
// next reader, so a protocol may switch readers without losing any (the
// WebSocket handshake hands the bytes behind the answer to the connection).
//
// Thread safety: not safe; one reader at a time. The stream may be written
// and shut down meanwhile by others.
class BufReader {
 public:
  // `stream` must outlive the reader.
  explicit BufReader(Stream& stream, size_t capacity = 65536);

  // The bytes read ahead and not yet consumed.
  std::string_view buffered() const { return {buf_.get() + start_, end_ - start_}; }
  // Marks the first `n` buffered bytes as consumed.
  void consume(size_t n);
  // Reads more bytes from the stream behind those buffered. Returns the count
  // added, 0 at the end of the stream; an error when the buffer is full or the
  // stream fails.
  Result<size_t> fill();
  size_t capacity() const { return cap_; }

  // Reads at least one and at most `n` bytes: from the buffer when it holds
  // any, else from the stream (directly into `dst` for large reads).
  Result<size_t> read(char* dst, size_t n);
  // Reads exactly `n` bytes into `dst`; an end of input before that is the
  // error unexpectedEof().
  Status readFull(char* dst, size_t n);

 private:
  Stream& stream_;
  // Left uninitialised: only the bytes read into it are touched, so an idle
  // connection keeps just the pages its reads reached in memory.
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace bgt
