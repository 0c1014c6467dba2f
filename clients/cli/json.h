// JSON reading and writing for API bodies, local files and the assistant
// protocol. Parsing is nlohmann-json behind functions that never throw;
// writing is our own, because the wire form has rules of its own:
//   - compact, no white space between tokens;
//   - "<", ">", "&", U+2028 and U+2029 written as \u escapes, invalid UTF-8
//     as \ufffd;
//   - doubles in the shortest form that reads back the same, without a
//     fraction when whole (2, not 2.0), in exponent form only below 1e-6 or
//     from 1e21 in magnitude;
//   - objects of an Ordered value keep insertion order (records in field
//     order); objects of a Value are written in ascending key order.
//
// Records are decoded with ObjectReader: missing keys and nulls leave the
// field's default, unknown keys are ignored, a key matches exactly or else
// without regard to ASCII case, and a value of the wrong type is an error.
//
//   Error decodeJson(const json::Value& v, Tokens& t) {
//     json::ObjectReader r(v);
//     r.field("access", t.access);
//     r.field("expires_at", t.expiresAt);   // any type with decodeJson
//     return r.error();
//   }
//
// Only this header's light forward declarations reach includers; .cpp files
// that build or inspect values include <nlohmann/json.hpp> themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/errors.h"

namespace pelora::cli::json {

using Value = nlohmann::json;            // read values; objects sorted by key
using Ordered = nlohmann::ordered_json;  // built values; objects in insertion order

// The error of input that ends before a whole value.
const Error& errEndOfInput();  // "unexpected end of JSON input"

// Exactly one JSON value (white space around it allowed).
Error parse(std::string_view text, Value& out);
// The first JSON value; whatever follows it is ignored.
Error parseFirst(std::string_view text, Value& out);
// Reads one JSON value from the stream, and no further than its end.
Error parseFirst(std::istream& in, Value& out);

// Follows a text byte by byte and tells where its first JSON value ends, for
// readers that must not read past it (white space before the value belongs
// to it). A bare number or literal ends at the byte after it, which is not
// part of it.
class FirstValueScanner {
 public:
  enum class Step {
    More,         // the byte belongs to the value, which goes on
    Last,         // the byte belongs to the value and ends it
    EndedBefore,  // the value ended before this byte, which is not part of it
  };
  Step push(char ch);

 private:
  int depth_ = 0;
  bool inString_ = false, escaped_ = false, started_ = false;
};

// Writers (see the rules above). Never throw; NaN and infinities become null.
std::string write(const Ordered& v);
std::string write(const Value& v);
// The text of one JSON value with white space between tokens removed and
// strings re-escaped by the rules above; the input is returned unchanged
// when it is not valid JSON.
std::string compactRaw(std::string_view raw);
// A value that write() emits as compactRaw(text): for ids and tokens that
// must go back exactly as they came.
Ordered raw(std::string_view text);

// The members of a JSON object as raw texts, in order; error when the text is
// not one object.
Error splitObject(std::string_view text, std::vector<std::pair<std::string, std::string>>& members);

// The member of an object named key: an exact match, else the last one equal
// without regard to ASCII case; nullptr when absent or obj is no object.
const Value* member(const Value& obj, std::string_view key);

// Field decoders (null leaves out unchanged).
Error decodeJson(const Value& v, std::string& out);
Error decodeJson(const Value& v, bool& out);
Error decodeJson(const Value& v, int64_t& out);
Error decodeJson(const Value& v, int& out);
Error decodeJson(const Value& v, double& out);
// Keeps the value itself.
Error decodeJson(const Value& v, Value& out);

// Light accessors for the templates below.
bool isNull(const Value& v);
bool isArray(const Value& v);
bool isObject(const Value& v);
size_t arraySize(const Value& v);
const Value& arrayAt(const Value& v, size_t i);
std::vector<std::pair<std::string, const Value*>> objectMembers(const Value& v);
Error typeError(const Value& v, std::string_view want);

template <class T>
Error decodeJson(const Value& v, std::vector<T>& out) {
  if (isNull(v)) return {};
  if (!isArray(v)) return typeError(v, "array");
  std::vector<T> items(arraySize(v));
  for (size_t i = 0; i < items.size(); ++i) {
    if (Error e = decodeJson(arrayAt(v, i), items[i])) return e;
  }
  out = std::move(items);
  return {};
}

template <class T>
Error decodeJson(const Value& v, std::optional<T>& out) {
  if (isNull(v)) {
    out.reset();
    return {};
  }
  T item{};
  if (Error e = decodeJson(v, item)) return e;
  out = std::move(item);
  return {};
}

template <class T>
Error decodeJson(const Value& v, std::map<std::string, T>& out) {
  if (isNull(v)) return {};
  if (!isObject(v)) return typeError(v, "object");
  for (auto& [k, mv] : objectMembers(v)) {
    T item{};
    if (Error e = decodeJson(*mv, item)) return e;
    out[k] = std::move(item);
  }
  return {};
}

class ObjectReader {
 public:
  // v must be an object or null (null reads nothing).
  explicit ObjectReader(const Value& v);
  template <class T>
  ObjectReader& field(std::string_view key, T& out) {
    if (err_ || !obj_) return *this;
    if (const Value* m = member(*obj_, key)) {
      if (Error e = decodeJson(*m, out)) err_ = wrapError("field \"" + std::string(key) + "\": ", e);
    }
    return *this;
  }
  // A member that the record cannot do without (the list a reply is for):
  // its absence, or a null in place of the whole object, is an error rather
  // than an empty result. A null member reads as the field's default.
  template <class T>
  ObjectReader& required(std::string_view key, T& out) {
    if (err_) return *this;
    if (!obj_ || !member(*obj_, key)) {
      err_ = newError("no \"" + std::string(key) + "\" in it");
      return *this;
    }
    return field(key, out);
  }
  bool has(std::string_view key) const { return obj_ && member(*obj_, key); }
  Error error() const { return err_; }

 private:
  const Value* obj_ = nullptr;
  Error err_;
};

// Parses text (first value, rest ignored) and hands the value to `use`; the value itself stays in json.cpp, where
// its type is complete.
Error withParsedText(std::string_view text, const std::function<Error(const Value&)>& use);

// Decodes text (first value, rest ignored) into a record.
template <class T>
Error decodeText(std::string_view text, T& out) {
  return withParsedText(text, [&out](const Value& v) { return decodeJson(v, out); });
}

}  // namespace pelora::cli::json
