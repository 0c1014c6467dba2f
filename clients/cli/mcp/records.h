// Records described by one table of fields. The table of a record gives, for
// each field in order, its JSON key, its type, whether a schema requires it,
// whether it is written always or only when set, and its description; the
// record's encoder, its decoder and its JSON Schema are all read off that
// table, so the three cannot drift apart.
//
//   struct McpTopicOut { std::string slug, title, summary; static const RecordTable& table(); };
//   const RecordTable& McpTopicOut::table() {
//     static const RecordTable t{{
//         field<&McpTopicOut::slug>("slug", Req::Yes, Written::Always, "What pelora_explain takes."),
//         ...
//     }};
//     return t;
//   }
//   json::Ordered o = encodeRecord(topic);        // members in table order
//   Error e = decodeRecord(value, topic);         // strict types, keys matched exactly or by case
//   json::Value s = recordSchema<McpTopicOut>();  // {"type":"object","properties":...,"required":[...]}
//
// Field types: std::string (string), int64_t (integer), std::optional<int64_t>
// (integer written while it holds a value, 0 included), double (number),
// bool (boolean), std::vector<std::string> (array of strings) and
// std::vector<R> for a record R with a table (array of records).
//
// Encoding never writes null: a "when set" field is left out when it is
// empty (empty text, 0, false, no entries), and a list that is written is
// always an array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/errors.h"
#include "cli/json.h"

namespace pelora::cli {

enum class Req { Yes, No };
enum class Written { Always, WhenSet };
enum class FieldKind { Text, Integer, OptInteger, Number, Boolean, Texts, Records };

struct RecordTable;

// One field of a table. Accessors are plain functions over type-erased
// pointers, made by field<> below.
struct FieldDef {
  const char* key;
  FieldKind kind;
  bool required;
  bool always;
  const char* description;
  void* (*ref)(void* record);
  // Records only: the element table and the list operations.
  const RecordTable& (*items)() = nullptr;
  size_t (*count)(const void* list) = nullptr;
  void (*resize)(void* list, size_t n) = nullptr;
  void* (*at)(void* list, size_t i) = nullptr;
};

struct RecordTable {
  std::vector<FieldDef> fields;
};

namespace detail {

template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Item = T;
};

template <auto M>
void* fieldRef(void* r) {
  using Traits = MemberTraits<decltype(M)>;
  return &(static_cast<typename Traits::Record*>(r)->*M);
}

template <class S>
size_t listCount(const void* l) {
  return static_cast<const std::vector<S>*>(l)->size();
}
template <class S>
void listResize(void* l, size_t n) {
  static_cast<std::vector<S>*>(l)->resize(n);
}
template <class S>
void* listAt(void* l, size_t i) {
  return &(*static_cast<std::vector<S>*>(l))[i];
}

}  // namespace detail

// The field description of member M (written &Record::member).
template <auto M>
FieldDef field(const char* key, Req req, Written written, const char* description) {
  using T = typename detail::MemberTraits<decltype(M)>::Type;
  FieldDef f{key, FieldKind::Text, req == Req::Yes, written == Written::Always, description, &detail::fieldRef<M>};
  if constexpr (std::is_same_v<T, std::string>) {
    f.kind = FieldKind::Text;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    f.kind = FieldKind::Integer;
  } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
    f.kind = FieldKind::OptInteger;
  } else if constexpr (std::is_same_v<T, double>) {
    f.kind = FieldKind::Number;
  } else if constexpr (std::is_same_v<T, bool>) {
    f.kind = FieldKind::Boolean;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    f.kind = FieldKind::Texts;
  } else if constexpr (detail::IsVector<T>::value) {
    using S = typename detail::IsVector<T>::Item;
    f.kind = FieldKind::Records;
    f.items = &S::table;
    f.count = &detail::listCount<S>;
    f.resize = &detail::listResize<S>;
    f.at = &detail::listAt<S>;
  } else {
    static_assert(sizeof(T) == 0, "a record field must be a text, integer, number, flag or list");
  }
  return f;
}

// A field that is only decoded (tool arguments): no schema text.
template <auto M>
FieldDef inputField(const char* key) {
  return field<M>(key, Req::No, Written::WhenSet, "");
}

// Type-erased workers (records.cpp).
json::Ordered encodeWith(const RecordTable& table, const void* record);
Error decodeWith(const RecordTable& table, const json::Value& value, void* record);
json::Value schemaOf(const RecordTable& table);

// (The defaulted J keeps the return type dependent, so this header needs only
// the JSON forward declarations.)
template <class R, class J = json::Ordered>
J encodeRecord(const R& r) {
  return encodeWith(R::table(), &r);
}
// Members are matched to keys exactly, or else without regard to letter
// case; unknown members are ignored; null leaves a field as it is; a value of
// the wrong JSON type is an error (a fraction for an integer included).
template <class R>
Error decodeRecord(const json::Value& v, R& r) {
  return decodeWith(R::table(), v, &r);
}
template <class R, class J = json::Value>
J recordSchema() {
  return schemaOf(R::table());
}

// An encoded record owned by a tool result (see McpToolResult).
using Structured = std::shared_ptr<const json::Ordered>;
Structured shareEncoded(const RecordTable& table, const void* record);
template <class R>
Structured structured(const R& r) {
  return shareEncoded(R::table(), &r);
}

}  // namespace pelora::cli
