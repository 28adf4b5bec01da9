/*
 * Serves reads from a buffer over a Stream, and from memory in place of a connection. Unread bytes
 * lie between start_ and end_; fill() adds behind them, consume() drops from the front, and read()
 * and readFull() build on both.
 */
#include "net/buf_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace bgt {

Error unexpectedEof() { return Error("unexpected EOF"); }

MemoryStream::MemoryStream(std::string_view bytes, std::vector<size_t> pieces)
    : rest_(bytes), pieces_(std::move(pieces)) {
  if (pieces_.empty()) pieces_.push_back(SIZE_MAX);
  for (size_t& p : pieces_) p = std::max<size_t>(p, 1);
}

Result<size_t> MemoryStream::read(char* buf, size_t n) {
  // With pieces 3 and 1 and five bytes left, large reads return 3, 1, 1 and then 0.
  size_t piece = pieces_[next_++ % pieces_.size()];
  size_t take = std::min({n, piece, rest_.size()});
  if (take > 0) std::memcpy(buf, rest_.data(), take);
  rest_.remove_prefix(take);
  return take;
}

BufReader::BufReader(Stream& stream, size_t capacity)
    : stream_(stream), buf_(new char[capacity]), cap_(capacity) {}

void BufReader::consume(size_t n) {
  start_ += n;
  if (start_ >= end_) start_ = end_ = 0;
}

Result<size_t> BufReader::fill() {
  // Moving the unread bytes to the front makes room, but invalidates views from buffered().
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Without this check a read of zero bytes would look like the end of the stream.
  if (end_ == cap_) return Error("read buffer full");
  Result<size_t> got = stream_.read(buf_.get() + end_, cap_ - end_);
  if (got.ok()) end_ += *got;
  return got;
}

Result<size_t> BufReader::read(char* dst, size_t n) {
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    if (n >= cap_) return stream_.read(dst, n);
    Result<size_t> got = fill();
    if (!got.ok() || *got == 0) return got;
  }
  size_t take = std::min(n, end_ - start_);
  std::memcpy(dst, buf_.get() + start_, take);
  consume(take);
  return take;
}

Status BufReader::readFull(char* dst, size_t n) {
  while (n > 0) {
    Result<size_t> got = read(dst, n);
    if (!got.ok()) return got.error();
    if (*got == 0) return unexpectedEof();
    dst += *got;
    n -= *got;
  }
  return {};
}

}  // namespace bgt
