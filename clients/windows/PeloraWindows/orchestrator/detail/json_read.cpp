/*
 * Parses reply bodies and reads their members by key at two levels of strictness. Find does the
 * lookup for both: the P readers go through Plain and raise ReadError on a wrong type, while the T
 * readers report a wrong type as absent. Integer reads pass through NumberToInt32 or
 * NumberToInt64, which clamp instead of overflowing. Returned Json pointers refer into the
 * caller's document, so they must not outlive it or a change to it.
 */
#include "PeloraWindows/orchestrator/detail/json_read.h"

#include <cmath>
#include <limits>

#include "PeloraWindows/orchestrator/detail/text.h"

namespace pelora::orchestrator::detail {

Json ParseBody(std::string_view utf8) {
  // With comments not ignored, a body containing them counts as invalid JSON and gives the
  // discarded value.
  return Json::parse(utf8.begin(), utf8.end(), nullptr, /*allow_exceptions=*/false,
                     /*ignore_comments=*/false);
}

// The temporary UTF-8 string lives until the parse returns, and the resulting Json owns its own
// text.
Json ParseBody(std::wstring_view wide) { return ParseBody(Narrow(wide)); }

bool ParseObjectBody(std::wstring_view text, Json& body) {
  if (text.empty()) return false;
  // The caller's body is replaced even when the result is false because the text was not an
  // object; only empty text leaves it untouched.
  body = ParseBody(text);
  return body.is_object();
}

int32_t ClampToInt32(double v) {
  // NaN compares false with both bounds, so without this test it would reach the cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  // Both int32 limits are exact as doubles, so these comparisons are precise, and infinities end
  // at the limits too.
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

int64_t ClampToInt64(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  // 2^63 is exactly representable; anything at or above it is out of range.
  constexpr double kTwo63 = 9223372036854775808.0;
  // The largest int64 would round up to 2^63 as a double, so equality here already means out of
  // range.
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t NumberToInt64(const Json& v) {
  // Must come before the integer test, which is also true for unsigned numbers. Otherwise
  // 18446744073709551615 would be read as -1 instead of being clamped to the int64 maximum.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return ClampToInt64(v.get<double>());
}

int32_t NumberToInt32(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Going through int64 clamps in two stages: 5000000000 fits there and is then cut to
    // 2147483647.
    int64_t i = NumberToInt64(v);
    if (i < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (i > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(i);
  }
  return ClampToInt32(v.get<double>());
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  // A JSON null counts as found here; Plain is what turns it into a missing member.
  return &*it;
}

namespace {
const Json* Plain(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}
// Being noreturn, it lets the readers use the value right after their type check; the error
// carries the key.
[[noreturn]] void Fail(std::string_view key) { throw ReadError(std::string(key)); }
}  // namespace

std::wstring PText(const Json& obj, std::string_view key, std::wstring_view def) {
  const Json* v = Plain(obj, key);
  // The default replaces only a missing or null member; an empty string is returned as it is.
  if (v == nullptr) return std::wstring(def);
  if (!v->is_string()) Fail(key);
  return Widen(v->get_ref<const std::string&>());
}

int32_t PInt(const Json& obj, std::string_view key, int32_t def) {
  const Json* v = Plain(obj, key);
  if (v == nullptr) return def;
  // Fractions pass this test as well, so 7.9 reads as 7.
  if (!v->is_number()) Fail(key);
  return NumberToInt32(*v);
}

int64_t PInt64(const Json& obj, std::string_view key, int64_t def) {
  const Json* v = Plain(obj, key);
  if (v == nullptr) return def;
  if (!v->is_number()) Fail(key);
  return NumberToInt64(*v);
}

double PDouble(const Json& obj, std::string_view key, double def) {
  const Json* v = Plain(obj, key);
  if (v == nullptr) return def;
  if (!v->is_number()) Fail(key);
  // No clamping here, and integers beyond 2^53 may be rounded.
  return v->get<double>();
}

bool PBool(const Json& obj, std::string_view key, bool def) {
  const Json* v = Plain(obj, key);
  if (v == nullptr) return def;
  if (!v->is_boolean()) Fail(key);
  return v->get<bool>();
}

std::optional<std::wstring> TText(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return Widen(v->get_ref<const std::string&>());
}

std::optional<int32_t> TInt(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  // Null fails the type test and is absent, while a present 0 gives a filled optional, so a
  // caller's value_or keeps the 0.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return NumberToInt32(*v);
}

std::optional<int64_t> TInt64(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return NumberToInt64(*v);
}

std::optional<double> TDouble(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> TBool(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const Json* TObject(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  return (v != nullptr && v->is_object()) ? v : nullptr;
}

const Json* TArray(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  // An empty array still gives a non-null pointer, which keeps it distinct from a missing one.
  return (v != nullptr && v->is_array()) ? v : nullptr;
}

}  // namespace pelora::orchestrator::detail
