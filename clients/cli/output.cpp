#include "cli/output.h"

#include <atomic>
#include <cerrno>
#include <iostream>

#include "cli/context.h"
#include "cli/files.h"

namespace pelora::cli {

namespace {
std::atomic<DescriptorBuf*> g_out{nullptr};
}  // namespace

DescriptorBuf::DescriptorBuf(int fd, size_t capacity) : fd_(fd), capacity_(capacity) { buf_.reserve(capacity); }

DescriptorBuf::~DescriptorBuf() { flushAll(); }

void DescriptorBuf::noteFailure(int code) {
  if (failure_ == 0 && code != 0) failure_ = code;
}

void DescriptorBuf::emit(const char* p, size_t n) {
  if (failure_ != 0 || n == 0) return;
  // As blocking as a plain write, whatever the descriptor's flags: the wait
  // for room is a poll, and a descriptor left non-blocking by whoever shared
  // it is not taken for a failure.
  noteFailure(writeAll(writeSinkFor(fd_), p, n, -1));
}

int DescriptorBuf::flushAll() {
  if (!buf_.empty()) {
    emit(buf_.data(), buf_.size());
    buf_.clear();
  }
  return failure_;
}

DescriptorBuf::int_type DescriptorBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  buf_ += traits_type::to_char_type(ch);
  if (buf_.size() >= capacity_) flushAll();
  return ch;
}

std::streamsize DescriptorBuf::xsputn(const char* s, std::streamsize n) {
  const size_t len = static_cast<size_t>(n);
  if (buf_.size() + len > capacity_) {
    flushAll();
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

Error StandardStreams::finishOutput() {
  std::cout.flush();
  if (int code = out_.flushAll()) return fileError("write", "standard output", code);
  return {};
}

Error StandardStreams::finishError() {
  std::cerr.flush();
  if (int code = err_.flushAll()) return fileError("write", "standard error", code);
  return {};
}

void noteStandardOutputFailure(int code) {
  if (DescriptorBuf* out = g_out.load()) out->noteFailure(code);
}

}  // namespace pelora::cli
