/*
 * Builds the error values that callers hold as Error. The text classes are private to this file,
 * so other code makes them through the functions here and tests them with isError or
 * isMultilineError. Wrapped errors form a chain through cause(), which ends at an empty Error.
 */
#include "cli/errors.h"

namespace pelora::cli {

namespace {

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// Adds no data: the type itself is the mark isMultilineError looks for.
class MultilineError : public TextError {
 public:
  using TextError::TextError;
};

class WrappedError : public ErrorValue {
 public:
  WrappedError(std::string before, Error cause, std::string after)
      : before_(std::move(before)), after_(std::move(after)), cause_(std::move(cause)) {}
  // Nested wrappers build the text from the inside out at each call.
  std::string text() const override { return before_ + cause_.text() + after_; }
  Error cause() const override { return cause_; }

 private:
  std::string before_, after_;
  Error cause_;
};

}  // namespace

Error ErrorValue::cause() const { return {}; }

Error Error::cause() const { return v_ ? v_->cause() : Error(); }

Error newError(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error newMultilineError(std::string text) { return Error(std::make_shared<MultilineError>(std::move(text))); }

// For success value() is null, the cast gives null and the answer is false.
bool isMultilineError(const Error& err) { return dynamic_cast<const MultilineError*>(err.value()) != nullptr; }

Error wrapError(std::string_view before, const Error& cause, std::string_view after) {
  return Error(std::make_shared<WrappedError>(std::string(before), cause, std::string(after)));
}

bool isError(const Error& err, const Error& target) {
  // An empty target matches only success.
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e == target) return true;
  }
  return false;
}

const Error& errCanceled() {
  // One static value, since isError compares identity: a second newError with this text would not
  // match. exitCodeFor turns it into 130, wrapped or not.
  static const Error e = newError("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = newError("context deadline exceeded");
  return e;
}

const Error& errNotSignedIn() {
  static const Error e = newError("not signed in — run `pelora login`");
  return e;
}

Error jobExitError(int code) { return Error(std::make_shared<JobExitError>(code)); }

}  // namespace pelora::cli
