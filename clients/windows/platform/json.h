// A JSON object model with reference semantics: copies of a JsonObject,
// JsonArray or JsonValue share one node, so a nested object read from a
// parent and changed is changed in the parent. Texts are wide.
//
// Reading rules: GetNamedX(name) raises when the member is missing
// (E_JSON_VALUE_NOT_FOUND) or of another type (E_ILLEGAL_METHOD_CALL);
// GetNamedX(name, default) gives the default only when the member is missing,
// and still raises for a member of another type (null included). Parse raises
// E_INVALID_JSON_STRING for text that is not JSON of the wanted kind;
// TryParse gives false instead and never raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelora::platform {

inline constexpr int32_t E_INVALID_JSON_STRING = static_cast<int32_t>(0x83750007u);
inline constexpr int32_t E_JSON_VALUE_NOT_FOUND = static_cast<int32_t>(0x83750009u);

enum class JsonValueType { Null, Boolean, Number, String, Array, Object };

class JsonObject;
class JsonArray;

namespace json_detail {
struct Node;
using NodePtr = std::shared_ptr<Node>;
}  // namespace json_detail

class JsonValue {
 public:
  JsonValue(std::nullptr_t = nullptr) noexcept {}

  static JsonValue CreateStringValue(std::wstring_view s);
  static JsonValue CreateNumberValue(double d);
  static JsonValue CreateBooleanValue(bool b);
  static JsonValue CreateNullValue();
  static JsonValue Parse(std::wstring_view text);
  static bool TryParse(std::wstring_view text, JsonValue& out);
  static bool TryParseUtf8(std::string_view text, JsonValue& out);

  JsonValueType ValueType() const;
  std::wstring GetString() const;
  double GetNumber() const;
  bool GetBoolean() const;
  JsonObject GetObject() const;
  JsonArray GetArray() const;
  std::wstring Stringify() const;
  std::string StringifyUtf8() const;
  std::wstring ToString() const { return Stringify(); }

  explicit operator bool() const noexcept { return static_cast<bool>(node_); }

  explicit JsonValue(json_detail::NodePtr n) noexcept : node_(std::move(n)) {}
  const json_detail::NodePtr& node() const noexcept { return node_; }

 private:
  json_detail::NodePtr node_;
};

class JsonObject {
 public:
  // A new, empty object.
  JsonObject();
  JsonObject(std::nullptr_t) noexcept {}

  static JsonObject Parse(std::wstring_view text);
  static bool TryParse(std::wstring_view text, JsonObject& out);
  static bool TryParseUtf8(std::string_view text, JsonObject& out);

  JsonValue GetNamedValue(std::wstring_view name) const;
  JsonValue GetNamedValue(std::wstring_view name, const JsonValue& fallback) const;
  std::wstring GetNamedString(std::wstring_view name) const;
  std::wstring GetNamedString(std::wstring_view name, std::wstring_view fallback) const;
  double GetNamedNumber(std::wstring_view name) const;
  double GetNamedNumber(std::wstring_view name, double fallback) const;
  bool GetNamedBoolean(std::wstring_view name) const;
  bool GetNamedBoolean(std::wstring_view name, bool fallback) const;
  JsonObject GetNamedObject(std::wstring_view name) const;
  JsonObject GetNamedObject(std::wstring_view name, const JsonObject& fallback) const;
  JsonArray GetNamedArray(std::wstring_view name) const;
  JsonArray GetNamedArray(std::wstring_view name, const JsonArray& fallback) const;

  bool HasKey(std::wstring_view name) const;
  // The member; raises E_JSON_VALUE_NOT_FOUND when missing.
  JsonValue Lookup(std::wstring_view name) const;
  // The member, or a null handle when missing.
  JsonValue TryLookup(std::wstring_view name) const;
  // Sets a member; true when it replaced one.
  bool Insert(std::wstring_view name, const JsonValue& value) const;
  void SetNamedValue(std::wstring_view name, const JsonValue& value) const { Insert(name, value); }
  void Remove(std::wstring_view name) const;
  void Clear() const;
  uint32_t Size() const;
  // Members in insertion order (a parsed object keeps the text's order).
  std::vector<std::pair<std::wstring, JsonValue>> Entries() const;

  JsonValueType ValueType() const { return JsonValueType::Object; }
  std::wstring Stringify() const;
  std::string StringifyUtf8() const;
  std::wstring ToString() const { return Stringify(); }

  operator JsonValue() const noexcept { return JsonValue(node_); }
  explicit operator bool() const noexcept { return static_cast<bool>(node_); }
  explicit JsonObject(json_detail::NodePtr n) noexcept : node_(std::move(n)) {}

 private:
  json_detail::Node& node() const;
  json_detail::NodePtr node_;
};

class JsonArray {
 public:
  // A new, empty array.
  JsonArray();
  JsonArray(std::nullptr_t) noexcept {}

  static JsonArray Parse(std::wstring_view text);
  static bool TryParse(std::wstring_view text, JsonArray& out);
  static bool TryParseUtf8(std::string_view text, JsonArray& out);

  uint32_t Size() const;
  // Element access raises E_BOUNDS past the end, E_ILLEGAL_METHOD_CALL for another type.
  JsonValue GetAt(uint32_t index) const;
  std::wstring GetStringAt(uint32_t index) const;
  double GetNumberAt(uint32_t index) const;
  bool GetBooleanAt(uint32_t index) const;
  JsonObject GetObjectAt(uint32_t index) const;
  JsonArray GetArrayAt(uint32_t index) const;
  void Append(const JsonValue& value) const;
  void InsertAt(uint32_t index, const JsonValue& value) const;
  void SetAt(uint32_t index, const JsonValue& value) const;
  void RemoveAt(uint32_t index) const;
  void Clear() const;

  JsonValueType ValueType() const { return JsonValueType::Array; }
  std::wstring Stringify() const;
  std::string StringifyUtf8() const;
  std::wstring ToString() const { return Stringify(); }

  class iterator {
   public:
    iterator(const JsonArray* a, uint32_t i) : a_(a), i_(i) {}
    JsonValue operator*() const { return a_->GetAt(i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const JsonArray* a_;
    uint32_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, Size()); }

  operator JsonValue() const noexcept { return JsonValue(node_); }
  explicit operator bool() const noexcept { return static_cast<bool>(node_); }
  explicit JsonArray(json_detail::NodePtr n) noexcept : node_(std::move(n)) {}

 private:
  json_detail::Node& node() const;
  json_detail::NodePtr node_;
};

}  // namespace pelora::platform
