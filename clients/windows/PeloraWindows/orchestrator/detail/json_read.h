#pragma once
// JSON helpers shared by the reply readers. Internal: include from .cpp files
// only, so nlohmann-json stays out of the widely included headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "PeloraWindows/orchestrator/read_error.h"

namespace pelora::orchestrator::detail {

using Json = nlohmann::json;

// Parses a whole body without exceptions; a body that is not JSON gives the
// discarded value (which is not an object).
Json ParseBody(std::string_view utf8);
Json ParseBody(std::wstring_view wide);

// A reply body that must be a JSON object: false for an empty text, a text
// that is not JSON, or JSON of another kind.
bool ParseObjectBody(std::wstring_view text, Json& body);

// An error body of status 409 that reports the machine limit: "code"
// "machine_limit" and an integer top-level "limit".
bool IsMachineLimitDoc(const Json& doc);

// Truncates toward zero and clamps into the target range, so an out-of-range
// number never goes through an undefined conversion.
int32_t ClampToInt32(double v);
int64_t ClampToInt64(double v);
int32_t NumberToInt32(const Json& v);  // v must be a number
int64_t NumberToInt64(const Json& v);  // v must be a number

// Looks a member up; nullptr when `obj` is not an object or lacks the key.
const Json* Find(const Json& obj, std::string_view key);

// Plain keys: a missing member or a null gives the default; a member of any
// other type than the one asked for raises ReadError.
std::wstring PText(const Json& obj, std::string_view key, std::wstring_view def = {});
int32_t PInt(const Json& obj, std::string_view key, int32_t def = 0);
int64_t PInt64(const Json& obj, std::string_view key, int64_t def = 0);
double PDouble(const Json& obj, std::string_view key, double def = 0.0);
bool PBool(const Json& obj, std::string_view key, bool def = false);

// Typed keys: used only when present with the listed type; anything else is
// absent, never an error.
std::optional<std::wstring> TText(const Json& obj, std::string_view key);
std::optional<int32_t> TInt(const Json& obj, std::string_view key);
std::optional<int64_t> TInt64(const Json& obj, std::string_view key);
std::optional<double> TDouble(const Json& obj, std::string_view key);
std::optional<bool> TBool(const Json& obj, std::string_view key);
const Json* TObject(const Json& obj, std::string_view key);
const Json* TArray(const Json& obj, std::string_view key);

// A guarded list: read only when the member is an array; each element must
// be an object (ReadError(key) otherwise).
template <typename F>
void ForEachObject(const Json& parent, const char* key, F&& f) {
  const Json* arr = TArray(parent, key);
  if (arr == nullptr) return;
  for (const Json& el : *arr) {
    if (!el.is_object()) throw ReadError(key);
    f(el);
  }
}

// A list that must be an array when present and not null; each element must
// be an object (ReadError(key) otherwise).
template <typename F>
void RequiredList(const Json& parent, const char* key, F&& f) {
  const Json* v = Find(parent, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) throw ReadError(key);
  ForEachObject(parent, key, f);
}

}  // namespace pelora::orchestrator::detail
