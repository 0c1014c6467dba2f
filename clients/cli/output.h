// Standard output and standard error through buffers of our own on their
// descriptors, which remember the first write that failed: a command whose
// output could not be written (a full disk, a reader that went away) must
// not end as if it had been.
//
//   StandardStreams streams;            // for the length of the command
//   ... std::cout << ...;
//   if (Error e = streams.finishOutput()) ...   // "write standard output: ..."
#pragma once

#include <mutex>
#include <streambuf>
#include <string>

#include "cli/errors.h"

namespace pelora::cli {

// A buffer on one descriptor. Output it could not write is dropped and the
// reason (an errno value) kept; later output is dropped too, so the text
// that does arrive is never one with a hole in it. Threads may write at once
// (a refresh's message from one of the threads that ask for details), as
// they could to the C library's streams.
class DescriptorBuf : public std::streambuf {
 public:
  DescriptorBuf(int fd, size_t capacity);
  ~DescriptorBuf() override;
  // Writes what is buffered; the errno value of the first failed write, or 0.
  int flushAll();
  int failure() const;
  // A write to the same descriptor that bypassed this buffer failed.
  void noteFailure(int code);
  // A descriptor that becomes readable when the command's context ends
  // (ContextWakeFd), or -1: a write waiting for room then gives up, so
  // Ctrl-C ends a command whose reader stopped reading.
  void wakeOn(int fd);

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void emit(const char* p, size_t n);
  int flushLocked();
  mutable std::mutex m_;
  int fd_;
  int wakeFd_ = -1;
  std::string buf_;
  size_t capacity_;
  int failure_ = 0;
};

// Puts the buffers in place of std::cout's and std::cerr's, and back again
// (after a last flush) when it ends.
class StandardStreams {
 public:
  StandardStreams();
  ~StandardStreams();
  StandardStreams(const StandardStreams&) = delete;
  StandardStreams& operator=(const StandardStreams&) = delete;

  // Writes waiting for room end when wakeFd becomes readable (-1: never).
  void wakeOn(int wakeFd);
  // Flushes standard output: the first failed write as "write standard
  // output: <reason>" (errCanceled when the context ended first), or none.
  Error finishOutput();
  // The same for standard error, for a command whose output is written there
  // (the usage text).
  Error finishError();

 private:
  DescriptorBuf out_, err_;
  std::streambuf* oldOut_;
  std::streambuf* oldErr_;
};

// Records on the standard streams in place (when there are) that a write to
// standard output made around them failed with code.
void noteStandardOutputFailure(int code);

}  // namespace pelora::cli
