/*
 * Turns JSON text into a tree of shared nodes and back, and gives typed access to it through three
 * handle classes. Incoming text passes a depth check, then the nlohmann parser, then a recursive
 * conversion into nodes; outgoing text is built by walking the nodes and appending to one string.
 * A handle holds only a shared pointer, so handles made from one another see the same data. A
 * handle with no node is distinct from a JSON null, which is a real node. The nodes carry no lock.
 */
#include "platform/json.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/json_text.h"
#include "platform/strings.h"

namespace pelora::platform {

namespace json_detail {
// One JSON value of whichever kind type names; only the field for that kind is meaningful and the
// others keep their defaults. Children are shared pointers, so a child stays alive while a handle
// still refers to it, even after its parent is gone.
struct Node {
  JsonValueType type = JsonValueType::Null;
  bool boolean = false;
  double number = 0;
  std::wstring text;
  std::vector<NodePtr> items;                             // arrays
  std::vector<std::pair<std::wstring, NodePtr>> members;  // objects, in order
};
}  // namespace json_detail

using json_detail::Node;
using json_detail::NodePtr;

namespace {

// Outside text is parsed without recursion limits of its own; refuse nesting
// deeper than any reply needs before converting it recursively.
constexpr int kMaxDepth = 512;

// Counts open brackets in one pass without recursion, skipping those inside strings, so "[[[" as a
// string value adds nothing. The escaped flag keeps a \" from ending the string early. Balance is
// not judged here; that is left to the parser.
bool depth_ok(std::string_view s) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      // Exactly 512 open levels pass; the 513th is refused.
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}')
      --depth;
  }
  return true;
}

NodePtr make(JsonValueType t) {
  auto n = std::make_shared<Node>();
  n->type = t;
  return n;
}

// Recurses once per nesting level, which is why the depth check has to run before this is reached.
NodePtr from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return make(JsonValueType::Null);
    case nlohmann::json::value_t::boolean: {
      auto n = make(JsonValueType::Boolean);
      n->boolean = j.get<bool>();
      return n;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      auto n = make(JsonValueType::Number);
      // All three number kinds become a double, so whole numbers beyond 2^53 may be rounded:
      // 9007199254740993 is kept as 9007199254740992.
      n->number = j.get<double>();
      return n;
    }
    case nlohmann::json::value_t::string: {
      auto n = make(JsonValueType::String);
      n->text = to_wide(j.get_ref<const std::string&>());
      return n;
    }
    case nlohmann::json::value_t::array: {
      auto n = make(JsonValueType::Array);
      n->items.reserve(j.size());
      for (const auto& e : j) n->items.push_back(from_json(e));
      return n;
    }
    case nlohmann::json::value_t::object: {
      auto n = make(JsonValueType::Object);
      n->members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) n->members.emplace_back(to_wide(it.key()), from_json(it.value()));
      return n;
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return make(JsonValueType::Null);
}

// Converts scalars only. write() handles arrays and objects before it would call this, so the null
// at the end is not reached from there.
nlohmann::json to_json(const Node& n) {
  switch (n.type) {
    case JsonValueType::Null:
      return nullptr;
    case JsonValueType::Boolean:
      return n.boolean;
    case JsonValueType::Number: {
      // The bound is 2^53, up to which a double holds each whole number exactly; it also keeps the
      // cast well inside int64_t. So 5.0 is written as 5, while 2.5 and 1e300 stay doubles.
      // Infinity and NaN also stay doubles, which nlohmann writes as null.
      double d = n.number;
      // Whole numbers are written without a fraction (1700000000, not 1.7e9 or 1700000000.0).
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0) return static_cast<int64_t>(d);
      return d;
    }
    case JsonValueType::String:
      return to_utf8(n.text);
    case JsonValueType::Array:
    case JsonValueType::Object:
      break;  // containers are written by write(), in our member order
  }
  return nullptr;
}

// Appends compact text for n and everything below it. The recursion ends only at scalars and empty
// containers, so a container must never be placed inside itself, directly or through a child.
void write(const Node& n, std::string& out) {
  if (n.type == JsonValueType::Object) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : n.members) {
      if (!first) out.push_back(',');
      first = false;
      // Dumping the key as a JSON string adds the quotes and escapes. The replace handler
      // substitutes malformed UTF-8 where the default one would throw.
      out += nlohmann::json(to_utf8(k)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out.push_back(':');
      write(*v, out);
    }
    out.push_back('}');
    return;
  }
  if (n.type == JsonValueType::Array) {
    out.push_back('[');
    for (size_t i = 0; i < n.items.size(); ++i) {
      if (i) out.push_back(',');
      write(*n.items[i], out);
    }
    out.push_back(']');
    return;
  }
  out += to_json(n).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A null pointer means the text was refused. The text "null" instead gives a node of type Null, so
// callers can tell the two apart.
NodePtr parse_utf8(std::string_view text) {
  if (!depth_ok(text)) return nullptr;
  auto j = ParseOutsideJson(text);
  if (j.is_discarded()) return nullptr;
  return from_json(j);
}

[[noreturn]] void invalid_json() { throw hresult_error(E_INVALID_JSON_STRING, L"Invalid JSON string."); }
[[noreturn]] void wrong_type() { throw hresult_illegal_method_call(L"The JSON value is not of the requested type."); }
[[noreturn]] void not_found() { throw hresult_error(E_JSON_VALUE_NOT_FOUND, L"JSON value not found."); }

// The returned reference points into the node, so it is good only while some handle keeps that
// node alive.
const Node& expect(const NodePtr& n, JsonValueType t) {
  if (!n) throw hresult_error(E_POINTER, L"The JSON value is null.");
  if (n->type != t) wrong_type();
  return *n;
}

// A linear scan by exact name, so its cost grows with the member count. A null pointer means
// missing; a member holding JSON null still gives a node.
NodePtr find(const Node& obj, std::wstring_view name) {
  for (const auto& [k, v] : obj.members)
    if (k == name) return v;
  return nullptr;
}

// Keeps empty pointers out of containers, since write() dereferences each child unchecked. To
// store a JSON null, pass CreateNullValue() rather than nullptr.
NodePtr require_node(const JsonValue& v) {
  if (!v) throw hresult_error(E_POINTER, L"The JSON value is null.");
  return v.node();
}

// A handle without a node gives an empty string here, where the typed getters raise.
std::string stringify(const NodePtr& n) {
  std::string out;
  if (n) write(*n, out);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- JsonValue

JsonValue JsonValue::CreateStringValue(std::wstring_view s) {
  auto n = make(JsonValueType::String);
  n->text = std::wstring(s);
  return JsonValue(n);
}
JsonValue JsonValue::CreateNumberValue(double d) {
  auto n = make(JsonValueType::Number);
  n->number = d;
  return JsonValue(n);
}
JsonValue JsonValue::CreateBooleanValue(bool b) {
  auto n = make(JsonValueType::Boolean);
  n->boolean = b;
  return JsonValue(n);
}
JsonValue JsonValue::CreateNullValue() { return JsonValue(make(JsonValueType::Null)); }

// On failure out keeps its former value.
bool JsonValue::TryParseUtf8(std::string_view text, JsonValue& out) {
  auto n = parse_utf8(text);
  if (!n) return false;
  out = JsonValue(n);
  return true;
}
bool JsonValue::TryParse(std::wstring_view text, JsonValue& out) { return TryParseUtf8(to_utf8(text), out); }
JsonValue JsonValue::Parse(std::wstring_view text) {
  JsonValue v;
  if (!TryParse(text, v)) invalid_json();
  return v;
}

JsonValueType JsonValue::ValueType() const {
  if (!node_) throw hresult_error(E_POINTER, L"The JSON value is null.");
  return node_->type;
}
std::wstring JsonValue::GetString() const { return expect(node_, JsonValueType::String).text; }
double JsonValue::GetNumber() const { return expect(node_, JsonValueType::Number).number; }
bool JsonValue::GetBoolean() const { return expect(node_, JsonValueType::Boolean).boolean; }
// The result is a second handle on the same node, not a copy, so changes through it show in this
// value too.
JsonObject JsonValue::GetObject() const {
  expect(node_, JsonValueType::Object);
  return JsonObject(node_);
}
JsonArray JsonValue::GetArray() const {
  expect(node_, JsonValueType::Array);
  return JsonArray(node_);
}
std::string JsonValue::StringifyUtf8() const { return stringify(node_); }
std::wstring JsonValue::Stringify() const { return to_wide(StringifyUtf8()); }

// --------------------------------------------------------------- JsonObject

JsonObject::JsonObject() : node_(make(JsonValueType::Object)) {}

// Constness covers the handle, not the node it points to, which is why Insert, Remove and Clear
// can be const.
Node& JsonObject::node() const {
  if (!node_) throw hresult_error(E_POINTER, L"The JSON object is null.");
  return *node_;
}

bool JsonObject::TryParseUtf8(std::string_view text, JsonObject& out) {
  auto n = parse_utf8(text);
  // Well-formed text of another kind, such as [1], is refused too.
  if (!n || n->type != JsonValueType::Object) return false;
  out = JsonObject(n);
  return true;
}
bool JsonObject::TryParse(std::wstring_view text, JsonObject& out) { return TryParseUtf8(to_utf8(text), out); }
JsonObject JsonObject::Parse(std::wstring_view text) {
  // Starts as a null handle, as an empty object would allocate a node only for the parse to
  // replace it.
  JsonObject o(nullptr);
  if (!TryParse(text, o)) invalid_json();
  return o;
}

JsonValue JsonObject::GetNamedValue(std::wstring_view name) const {
  auto n = find(node(), name);
  if (!n) not_found();
  return JsonValue(n);
}
JsonValue JsonObject::GetNamedValue(std::wstring_view name, const JsonValue& fallback) const {
  auto n = find(node(), name);
  // A member that holds JSON null is present, so it is returned and the fallback is not used.
  return n ? JsonValue(n) : fallback;
}
std::wstring JsonObject::GetNamedString(std::wstring_view name) const { return GetNamedValue(name).GetString(); }
std::wstring JsonObject::GetNamedString(std::wstring_view name, std::wstring_view fallback) const {
  auto n = find(node(), name);
  return n ? expect(n, JsonValueType::String).text : std::wstring(fallback);
}
double JsonObject::GetNamedNumber(std::wstring_view name) const { return GetNamedValue(name).GetNumber(); }
double JsonObject::GetNamedNumber(std::wstring_view name, double fallback) const {
  auto n = find(node(), name);
  return n ? expect(n, JsonValueType::Number).number : fallback;
}
bool JsonObject::GetNamedBoolean(std::wstring_view name) const { return GetNamedValue(name).GetBoolean(); }
bool JsonObject::GetNamedBoolean(std::wstring_view name, bool fallback) const {
  auto n = find(node(), name);
  return n ? expect(n, JsonValueType::Boolean).boolean : fallback;
}
JsonObject JsonObject::GetNamedObject(std::wstring_view name) const { return GetNamedValue(name).GetObject(); }
JsonObject JsonObject::GetNamedObject(std::wstring_view name, const JsonObject& fallback) const {
  auto n = find(node(), name);
  // The fallback's own node is handed back and is not added to this object; insert it to keep
  // changes made to it.
  if (!n) return fallback;
  expect(n, JsonValueType::Object);
  return JsonObject(n);
}
JsonArray JsonObject::GetNamedArray(std::wstring_view name) const { return GetNamedValue(name).GetArray(); }
JsonArray JsonObject::GetNamedArray(std::wstring_view name, const JsonArray& fallback) const {
  auto n = find(node(), name);
  if (!n) return fallback;
  expect(n, JsonValueType::Array);
  return JsonArray(n);
}

// True for a member whose value is JSON null, since its node exists.
bool JsonObject::HasKey(std::wstring_view name) const { return static_cast<bool>(find(node(), name)); }
JsonValue JsonObject::Lookup(std::wstring_view name) const { return GetNamedValue(name); }
JsonValue JsonObject::TryLookup(std::wstring_view name) const { return JsonValue(find(node(), name)); }

bool JsonObject::Insert(std::wstring_view name, const JsonValue& value) const {
  auto v = require_node(value);
  auto& m = node().members;
  for (auto& [k, existing] : m) {
    if (k == name) {
      // Only the pointer is swapped, so the member keeps its place in the order, and a handle
      // fetched earlier still refers to the old value.
      existing = v;
      return true;
    }
  }
  m.emplace_back(std::wstring(name), v);
  return false;
}
void JsonObject::Remove(std::wstring_view name) const {
  auto& m = node().members;
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->first == name) {
      m.erase(it);
      return;
    }
  }
}
void JsonObject::Clear() const { node().members.clear(); }
uint32_t JsonObject::Size() const { return static_cast<uint32_t>(node().members.size()); }
// The list is a snapshot, so members may be inserted or removed while walking it, but the values
// share their nodes with this object.
std::vector<std::pair<std::wstring, JsonValue>> JsonObject::Entries() const {
  std::vector<std::pair<std::wstring, JsonValue>> out;
  for (const auto& [k, v] : node().members) out.emplace_back(k, JsonValue(v));
  return out;
}
std::string JsonObject::StringifyUtf8() const { return stringify(node_); }
std::wstring JsonObject::Stringify() const { return to_wide(StringifyUtf8()); }

// ---------------------------------------------------------------- JsonArray

JsonArray::JsonArray() : node_(make(JsonValueType::Array)) {}

Node& JsonArray::node() const {
  if (!node_) throw hresult_error(E_POINTER, L"The JSON array is null.");
  return *node_;
}

bool JsonArray::TryParseUtf8(std::string_view text, JsonArray& out) {
  auto n = parse_utf8(text);
  if (!n || n->type != JsonValueType::Array) return false;
  out = JsonArray(n);
  return true;
}
bool JsonArray::TryParse(std::wstring_view text, JsonArray& out) { return TryParseUtf8(to_utf8(text), out); }
JsonArray JsonArray::Parse(std::wstring_view text) {
  JsonArray a(nullptr);
  if (!TryParse(text, a)) invalid_json();
  return a;
}

uint32_t JsonArray::Size() const { return static_cast<uint32_t>(node().items.size()); }
JsonValue JsonArray::GetAt(uint32_t index) const {
  auto& items = node().items;
  if (index >= items.size()) throw hresult_out_of_bounds();
  return JsonValue(items[index]);
}
// The typed getters go through GetAt, so the index is checked before the type.
std::wstring JsonArray::GetStringAt(uint32_t index) const { return GetAt(index).GetString(); }
double JsonArray::GetNumberAt(uint32_t index) const { return GetAt(index).GetNumber(); }
bool JsonArray::GetBooleanAt(uint32_t index) const { return GetAt(index).GetBoolean(); }
JsonObject JsonArray::GetObjectAt(uint32_t index) const { return GetAt(index).GetObject(); }
JsonArray JsonArray::GetArrayAt(uint32_t index) const { return GetAt(index).GetArray(); }
void JsonArray::Append(const JsonValue& value) const { node().items.push_back(require_node(value)); }
void JsonArray::InsertAt(uint32_t index, const JsonValue& value) const {
  auto& items = node().items;
  // An index equal to the size is allowed and appends: with three elements, 3 is accepted and 4
  // raises.
  if (index > items.size()) throw hresult_out_of_bounds();
  items.insert(items.begin() + index, require_node(value));
}
void JsonArray::SetAt(uint32_t index, const JsonValue& value) const {
  auto& items = node().items;
  if (index >= items.size()) throw hresult_out_of_bounds();
  items[index] = require_node(value);
}
void JsonArray::RemoveAt(uint32_t index) const {
  auto& items = node().items;
  if (index >= items.size()) throw hresult_out_of_bounds();
  // Later elements move down by one: removing index 1 of three puts the old index 2 at 1. A loop
  // that removes as it goes should run backwards.
  items.erase(items.begin() + index);
}
void JsonArray::Clear() const { node().items.clear(); }
std::string JsonArray::StringifyUtf8() const { return stringify(node_); }
std::wstring JsonArray::Stringify() const { return to_wide(StringifyUtf8()); }

}  // namespace pelora::platform
