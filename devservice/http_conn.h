// An accepted HTTP/1.1 connection on the event loop, the part both listeners
// share: reading a request head under the idle and head limits, the answers
// to heads that cannot be read, and writes of whole answers. The API and the
// visitor connections derive from it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "devservice/http_io.h"
#include "devservice/loop.h"

namespace bgt::devservice {

// Read errors that mean the peer went away or the connection was ended here,
// which get no answer.
inline bool quietEnd(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == ssl::error::stream_truncated ||
         ec == net::error::bad_descriptor || ec == net::error::operation_aborted ||
         ec == net::error::would_block || ec == net::error::try_again ||
         ec == net::error::not_connected || ec == net::error::broken_pipe;
}

// `Derived` provides onHead(size_t headSize) for each request head that is in
// the buffer whole, and is owned by a shared_ptr.
template <class Derived, class Stream>
class HttpConn : public ConnBase, public std::enable_shared_from_this<Derived> {
 public:
  HttpConn(ServerContext& ctx, Stream stream, std::shared_ptr<void> slot, tcp::endpoint remote,
           const char* listener)
      : ConnBase(ctx, std::move(slot), remote, listener), stream_(std::move(stream)) {}

 protected:
  using Self = std::shared_ptr<Derived>;
  Self self() { return this->shared_from_this(); }
  Derived& derived() { return static_cast<Derived&>(*this); }

  // Starts the connection: the TLS handshake first (under the head limit)
  // when the stream has TLS, then the first request head.
  void begin() {
    this->bindDeadline(this->weak_from_this());
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      head();
      stream_.async_handshake(ssl::stream_base::server,
                              [self = self()](boost::system::error_code ec) {
                                if (!ec) self->readHead();
                              });
    } else {
      readHead();
    }
  }

  void abort() override {
    if (!handedOff_) closeSocket(stream_);
  }
  // The socket goes to a WebSocket session: this connection no longer owns it.
  Stream takeStream() {
    handedOff_ = true;
    return std::move(stream_);
  }

  // Waits until the buffer starts with a whole request head and calls
  // onHead(). The idle limit applies until the head's first byte, the head
  // limit from then on. A head that cannot be read is answered (too large:
  // tooLargeStatus_; else 400)
  // and ends the connection; a peer that goes away ends it quietly.
  void readHead() {
    // The limit for this head is set once: more bytes of it do not extend it.
    if (buf_.size() == 0) {
      idle();
    } else {
      head();
    }
    continueHead();
  }

  void continueHead() {
    std::string_view view(static_cast<const char*>(buf_.data().data()), buf_.size());
    HeadScan scan = scanHead(view, scanned_);
    switch (scan.state) {
      case HeadScan::State::Complete:
        scanned_ = 0;
        idle();
        derived().onHead(scan.size);
        return;
      case HeadScan::State::BareLineFeed:
        answerAndClose(textAnswer(11, 400, "bad request\n", true));
        return;
      case HeadScan::State::TooLarge:
        answerAndClose(textAnswer(11, tooLargeStatus_, "request head too large\n", true));
        return;
      case HeadScan::State::Incomplete:
        break;
    }
    readSome([this](boost::system::error_code ec, bool first) {
      if (ec) {
        if (!quietEnd(ec)) answerAndClose(textAnswer(11, 400, "bad request\n", true));
        return;
      }
      if (first) head();
      continueHead();
    });
  }

  // One read into the buffer; `then(ec, first)` is told whether the buffer
  // was empty before. An end of stream on an empty buffer is
  // http::error::end_of_stream.
  template <class Then>
  void readSome(Then then) {
    bool first = buf_.size() == 0;
    stream_.async_read_some(
        buf_.prepare(16384), [self = self(), this, first, then = std::move(then)](
                                 boost::system::error_code ec, size_t n) mutable {
          buf_.commit(n);
          if (ec == net::error::eof && first && n == 0) ec = http::error::end_of_stream;
          then(ec, first);
        });
  }

  // Writes `bytes` whole under the idle limit, then calls then(ok).
  template <class Then>
  void writeAll(std::shared_ptr<const std::string> bytes, Then then) {
    idle();
    net::async_write(stream_, net::buffer(*bytes),
                     [self = self(), bytes, then = std::move(then)](boost::system::error_code ec,
                                                                    size_t) mutable { then(!ec); });
  }

  // Writes an answer and ends the connection.
  void answerAndClose(std::string bytes) {
    writeAll(std::make_shared<const std::string>(std::move(bytes)),
             [this](bool) { closeSocket(stream_); });
  }

  Stream stream_;
  beast::flat_buffer buf_;
  size_t scanned_ = 0;        // bytes of the buffer checked for the head's end
  int tooLargeStatus_ = 431;  // the answer to a head past kMaxRequestHead
  bool handedOff_ = false;
};

}  // namespace bgt::devservice
