// Errors as values. A command returns an Error up to the entry point, which
// prints its text; callers test what an error is (or wraps) by identity or by
// type instead of by text.
//
//   Error e = newError("no workspaces yet");        // a fresh error value
//   Error w = wrapError("reading x: ", e);           // text "reading x: no ..."
//   isError(w, e)                                    // true: w wraps e
//   if (auto* api = errorAs<ApiError>(w)) ...        // typed look-through
//
// Error is cheap to copy (shared, immutable). An empty Error means success.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pelora::cli {

class Error;

// Base of every error value. Subclasses carry typed fields (ApiError,
// JobExitError, ...); text() is what the user reads.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string text() const = 0;
  // The error this one wraps, or empty.
  virtual Error cause() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  explicit operator bool() const { return v_ != nullptr; }
  bool ok() const { return v_ == nullptr; }
  // The error's text; empty for success.
  std::string text() const { return v_ ? v_->text() : std::string(); }
  Error cause() const;
  const ErrorValue* value() const { return v_.get(); }

  // Identity: the same error value (not equal texts).
  friend bool operator==(const Error& a, const Error& b) { return a.v_ == b.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// A plain error with a fixed text. Each call makes a distinct value, so a
// sentinel is a function-local static returned by reference.
Error newError(std::string text);

// An error of several lines of our own (a refusal followed by a usage text).
// Every other error is written on the one line of "pelora: %v": a text the
// service gave, placed inside one, never starts a line of its own.
Error newMultilineError(std::string text);
// True when err itself (not a wrapper of it) is one of those.
bool isMultilineError(const Error& err);

// An error whose text is before + cause.text() + after and that wraps cause.
Error wrapError(std::string_view before, const Error& cause, std::string_view after = {});

// True when err is target or wraps it at any depth.
bool isError(const Error& err, const Error& target);

// The first error in err's chain whose value is a T, or nullptr.
template <class T>
const T* errorAs(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto* t = dynamic_cast<const T*>(e.value())) return t;
  }
  return nullptr;
}

// The context ended: cancelled (interrupt, terminate, caller) or its deadline
// passed. Transport errors produced under a dead context wrap one of these.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

// The not-signed-in error, shared by loading credentials and a 401 reply.
const Error& errNotSignedIn();  // "not signed in — run `pelora login`"

// A job that a command waited for exited with a non-zero code; the entry
// turns codes 1..255 into the process exit code.
class JobExitError : public ErrorValue {
 public:
  explicit JobExitError(int code) : code(code) {}
  std::string text() const override { return "the job exited " + std::to_string(code); }
  int code;
};
Error jobExitError(int code);

}  // namespace pelora::cli
