// Errors as values: Error carries a message, a kind and optionally the error it
// wraps; Result<T> is a value or an Error. No exception crosses a module boundary.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace bgt {

// The kinds a caller may test for. Plain errors carry only their message.
enum class ErrorKind {
  Plain,
  Usage,        // a bad command line; exit code 2
  Fatal,        // ends a tunnel run with its exit code
  Protocol,     // a frame or WebSocket message that breaks the format
  Handshake,    // a WebSocket opening handshake refused, with status and body
  MenuExit,     // the user left the menu
  Interrupted,  // Ctrl-C at a prompt
  Eof,          // input ended (Ctrl-D on an empty line)

  // Why a network operation failed, for callers that react to the cause.
  Refused,          // connection refused
  Reset,            // connection reset (or broken) by the peer
  NoSuchHost,       // the name does not resolve
  TimedOut,         // a deadline passed or the operation timed out
  NetUnreachable,   // network is unreachable
  HostUnreachable,  // host is unreachable
  Cancelled,        // cancelled through a cancel token
  TlsAnswer,        // a peer spoken to in plain HTTP answered with TLS
  CertVerify,       // the server's TLS certificate was refused (untrusted, expired, another name)

  // An HTTP request that got no answer: the text names the method and the
  // URL, the wrapped error the cause.
  Request,
};

// An error value. Copyable and cheap to move; the wrapped chain is shared.
//
// Thread safety: distinct objects: safe. Shared objects: safe (immutable once built).
class Error {
 public:
  Error() = default;
  explicit Error(std::string msg, ErrorKind kind = ErrorKind::Plain)
      : msg_(std::move(msg)), kind_(kind) {}

  static Error usage(std::string msg) { return Error(std::move(msg), ErrorKind::Usage); }
  static Error protocol(std::string msg) { return Error(std::move(msg), ErrorKind::Protocol); }
  static Error fatal(std::string msg, int exitCode) {
    Error e(std::move(msg), ErrorKind::Fatal);
    e.exitCode_ = exitCode;
    return e;
  }
  static Error handshake(std::string msg, int status, std::string body) {
    Error e(std::move(msg), ErrorKind::Handshake);
    e.status_ = status;
    e.body_ = std::move(body);
    return e;
  }

  // A new error of `kind` whose text is `prefix` + ": " + this error's text,
  // keeping this one reachable for findKind.
  Error wrap(const std::string& prefix, ErrorKind kind = ErrorKind::Plain) const {
    Error e(prefix + ": " + msg_, kind);
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }

  const std::string& message() const { return msg_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  int exitCode() const { return exitCode_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string msg_;
  ErrorKind kind_ = ErrorKind::Plain;
  int exitCode_ = 1;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<const Error> cause_;
};

// The first error of kind `k` in the chain that starts at `e`, or nullptr.
inline const Error* findKind(const Error& e, ErrorKind k) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->kind() == k) return p;
  }
  return nullptr;
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation with no value: success, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT: implicit

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace bgt
