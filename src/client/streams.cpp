#include "client/streams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/ascii.h"

namespace bgt {

bool hopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding",
      "upgrade",    "te",         "trailer",          "http2-settings"};
  for (std::string_view n : kNames) {
    if (ascii::iequals(name, n)) return true;
  }
  return false;
}

Result<size_t> BodyPipe::read(char* buf, size_t n) {
  MutexLock lock(mu_);
  while (true) {
    if (readClosed_) return Error("read on closed pipe");
    if (!pending_.empty()) {
      size_t k = std::min(n, pending_.size());
      std::memcpy(buf, pending_.data(), k);
      pending_.remove_prefix(k);
      if (pending_.empty()) cv_.broadcast();
      return k;
    }
    if (writeClosed_) {
      if (writeErr_) return *writeErr_;
      return size_t{0};
    }
    if (n == 0) return size_t{0};
    cv_.wait(mu_);
  }
}

Status BodyPipe::write(std::string_view data) {
  MutexLock lock(mu_);
  if (writeClosed_ || readClosed_) return Error("write on closed pipe");
  if (data.empty()) return {};
  written_ = true;
  pending_ = data;
  cv_.broadcast();
  while (!pending_.empty() && !writeClosed_ && !readClosed_) cv_.wait(mu_);
  if (!pending_.empty()) {
    // Closed before the reader took everything: the rest is not delivered.
    pending_ = {};
    return Error("write on closed pipe");
  }
  return {};
}

void BodyPipe::closeWrite(std::optional<Error> err) {
  MutexLock lock(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.broadcast();
}

bool BodyPipe::endedEmpty() {
  MutexLock lock(mu_);
  return writeClosed_ && !writeErr_ && !written_;
}

void BodyPipe::closeRead() {
  MutexLock lock(mu_);
  readClosed_ = true;
  cv_.broadcast();
}

std::shared_ptr<reqBody> newReqBody(std::shared_ptr<BodyPipe> pw, reqBody::WrittenFn onWritten,
                                    const reqBody::SpawnFn& spawn) {
  auto q = std::make_shared<reqBody>();
  q->pw_ = std::move(pw);
  q->onWritten_ = std::move(onWritten);
  q->spawn_ = spawn;
  return q;
}

size_t reqBody::push(std::optional<std::string> chunk) {
  bool endAtOnce = false;
  bool start = false;
  size_t queued;
  {
    MutexLock lock(mu_);
    if (!started_ && !chunk && !dead_) {
      started_ = true;
      endAtOnce = true;
    } else {
      if (chunk) queuedBytes_ += chunk->size();
      items_.push_back(std::move(chunk));
      cond_.signal();
      start = !started_;
      started_ = true;
    }
    queued = queuedBytes_;
  }
  // Outside the lock: a spawn may run the task before it returns.
  if (endAtOnce) pw_->closeWrite();
  if (start) spawn_([q = shared_from_this()] { q->writerTask(); });
  return queued;
}

void reqBody::destroy() {
  {
    MutexLock lock(mu_);
    dead_ = true;
    cond_.signal();
  }
  pw_->closeWrite(Error("request destroyed"));
}

void reqBody::writerTask() {
  while (true) {
    std::optional<std::string> item;
    {
      MutexLock lock(mu_);
      while (items_.empty() && !dead_) cond_.wait(mu_);
      if (dead_) return;
      item = std::move(items_.front());
      items_.pop_front();
      if (item) queuedBytes_ -= item->size();
    }
    if (!item) {
      pw_->closeWrite();
      return;
    }
    if (!pw_->write(*item).ok()) return;
    onWritten_(item->size());
  }
}

void StreamWake::resume() {
  MutexLock lock(mu_);
  token_ = true;
  cv_.broadcast();
}

void StreamWake::close() {
  MutexLock lock(mu_);
  closed_ = true;
  cv_.broadcast();
}

void StreamWake::wait() {
  MutexLock lock(mu_);
  while (!token_ && !closed_) cv_.wait(mu_);
  token_ = false;
}

void httpStream::markFinished() {
  if (finished) return;
  finished = true;
  wake->close();
}

void httpStream::destroy() {
  if (cancel) cancel();
  if (body) body->destroy();
}

}  // namespace bgt
