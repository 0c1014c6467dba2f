#include "cli/output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <iostream>

#include <poll.h>

#include "cli/context.h"
#include "cli/files.h"

namespace pelora::cli {

namespace {
std::atomic<DescriptorBuf*> g_out{nullptr};
}  // namespace

DescriptorBuf::DescriptorBuf(int fd, size_t capacity) : fd_(fd), capacity_(capacity) { buf_.reserve(capacity); }

DescriptorBuf::~DescriptorBuf() { flushAll(); }

int DescriptorBuf::failure() const {
  std::lock_guard lk(m_);
  return failure_;
}

void DescriptorBuf::noteFailure(int code) {
  std::lock_guard lk(m_);
  if (failure_ == 0 && code != 0) failure_ = code;
}

void DescriptorBuf::emit(const char* p, size_t n) {
  if (failure_ != 0 || n == 0) return;
  // The wait for room is a poll, whatever the descriptor's flags (one left
  // non-blocking by whoever shares it is no failure). A descriptor with room
  // is written to even after the context ended: what a command says as it
  // stops (where to follow a job it left running) still goes out; only a
  // write still waiting for room then gives up.
  const WriteSink sink = writeSinkFor(fd_);
  while (n > 0) {
    pollfd q[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(q, wakeFd_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      failure_ = errno;
      return;
    }
    if (q[0].revents & POLLNVAL) {
      failure_ = EBADF;
      return;
    }
    if (q[0].revents != 0) {
      // Room for PIPE_BUF bytes at least: this much goes without a wait.
      const size_t chunk = std::min<size_t>(n, PIPE_BUF);
      if (int code = writeAll(sink, p, chunk, -1)) {
        failure_ = code;
        return;
      }
      p += chunk;
      n -= chunk;
      continue;
    }
    if (q[1].revents & POLLIN) {
      failure_ = ECANCELED;
      return;
    }
  }
}

void DescriptorBuf::wakeOn(int fd) {
  std::lock_guard lk(m_);
  wakeFd_ = fd;
}

int DescriptorBuf::flushLocked() {
  if (!buf_.empty()) {
    emit(buf_.data(), buf_.size());
    buf_.clear();
  }
  return failure_;
}

int DescriptorBuf::flushAll() {
  std::lock_guard lk(m_);
  return flushLocked();
}

DescriptorBuf::int_type DescriptorBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  std::lock_guard lk(m_);
  buf_ += traits_type::to_char_type(ch);
  if (buf_.size() >= capacity_) flushLocked();
  return ch;
}

std::streamsize DescriptorBuf::xsputn(const char* s, std::streamsize n) {
  const size_t len = static_cast<size_t>(n);
  std::lock_guard lk(m_);
  if (buf_.size() + len > capacity_) {
    flushLocked();
    if (len >= capacity_) {
      emit(s, len);
      return n;
    }
  }
  buf_.append(s, len);
  return n;
}

int DescriptorBuf::sync() {
  flushAll();
  return 0;
}

StandardStreams::StandardStreams()
    : out_(1, 64 * 1024), err_(2, 4 * 1024), oldOut_(std::cout.rdbuf(&out_)), oldErr_(std::cerr.rdbuf(&err_)) {
  g_out.store(&out_);
}

StandardStreams::~StandardStreams() {
  g_out.store(nullptr);
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(oldOut_);
  std::cerr.rdbuf(oldErr_);
}

void StandardStreams::wakeOn(int wakeFd) {
  out_.wakeOn(wakeFd);
  err_.wakeOn(wakeFd);
}

namespace {
Error writeFailure(std::string_view stream, int code) {
  if (code == 0) return {};
  if (code == ECANCELED) return errCanceled();
  return fileError("write", stream, code);
}
}  // namespace

Error StandardStreams::finishOutput() {
  std::cout.flush();
  return writeFailure("standard output", out_.flushAll());
}

Error StandardStreams::finishError() {
  std::cerr.flush();
  return writeFailure("standard error", err_.flushAll());
}

void noteStandardOutputFailure(int code) {
  if (DescriptorBuf* out = g_out.load()) out->noteFailure(code);
}

}  // namespace pelora::cli
