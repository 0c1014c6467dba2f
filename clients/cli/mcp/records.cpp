/*
 * Turns records into ordered JSON, JSON back into records, and field tables into JSON Schemas,
 * with no code here that knows a concrete record type. Each worker walks the table in order and
 * picks its action from the field's kind; the encoder and decoder also fetch the member through
 * the type-erased accessor and cast it to the type that kind stands for. Lists of records recurse
 * with the element's own table. The record passed in must be of the type the table was built for,
 * since nothing here can check it.
 */
#include "cli/mcp/records.h"

#include <nlohmann/json.hpp>

namespace pelora::cli {

namespace {

const char* typeWord(FieldKind k) {
  switch (k) {
    case FieldKind::Text:
      return "string";
    case FieldKind::Integer:
    case FieldKind::OptInteger:
      return "integer";
    case FieldKind::Number:
      return "number";
    case FieldKind::Boolean:
      return "boolean";
    case FieldKind::Texts:
    case FieldKind::Records:
      return "array";
  }
  return "string";
}

}  // namespace

json::Ordered encodeWith(const RecordTable& table, const void* record) {
  json::Ordered out = json::Ordered::object();
  // The accessors hand out mutable pointers; nothing is changed through them.
  void* r = const_cast<void*>(record);
  for (const FieldDef& f : table.fields) {
    void* p = f.ref(r);
    switch (f.kind) {
      case FieldKind::Text: {
        const auto& v = *static_cast<const std::string*>(p);
        if (f.always || !v.empty()) out[f.key] = v;
        break;
      }
      case FieldKind::Integer: {
        int64_t v = *static_cast<const int64_t*>(p);
        if (f.always || v != 0) out[f.key] = v;
        break;
      }
      case FieldKind::OptInteger: {
        const auto& v = *static_cast<const std::optional<int64_t>*>(p);
        // A held 0 is written here, while a plain Integer of 0 is dropped unless the field is
        // always written. An always-written field with no value also comes out as 0, so a reader
        // cannot tell the two apart.
        if (v)
          out[f.key] = *v;
        else if (f.always)
          out[f.key] = 0;
        break;
      }
      case FieldKind::Number: {
        double v = *static_cast<const double*>(p);
        if (f.always || v != 0) out[f.key] = v;
        break;
      }
      case FieldKind::Boolean: {
        bool v = *static_cast<const bool*>(p);
        if (f.always || v) out[f.key] = v;
        break;
      }
      case FieldKind::Texts: {
        const auto& v = *static_cast<const std::vector<std::string>*>(p);
        if (f.always || !v.empty()) {
          json::Ordered arr = json::Ordered::array();
          for (const auto& s : v) arr.push_back(s);
          out[f.key] = std::move(arr);
        }
        break;
      }
      case FieldKind::Records: {
        size_t n = f.count(p);
        if (f.always || n > 0) {
          json::Ordered arr = json::Ordered::array();
          const RecordTable& items = f.items();
          for (size_t i = 0; i < n; ++i) arr.push_back(encodeWith(items, f.at(p, i)));
          out[f.key] = std::move(arr);
        }
        break;
      }
    }
  }
  return out;
}

// Fields are decoded straight into the record, so an error part way leaves the earlier fields
// already changed.
Error decodeWith(const RecordTable& table, const json::Value& value, void* record) {
  if (value.is_null()) return {};
  if (!value.is_object()) return json::typeError(value, "object");
  for (const FieldDef& f : table.fields) {
    const json::Value* m = json::member(value, f.key);
    if (m == nullptr || m->is_null()) continue;
    void* p = f.ref(record);
    Error e;
    switch (f.kind) {
      case FieldKind::Text:
        e = json::decodeJson(*m, *static_cast<std::string*>(p));
        break;
      case FieldKind::Integer:
        e = json::decodeJson(*m, *static_cast<int64_t*>(p));
        break;
      case FieldKind::OptInteger: {
        // Decoding into a local keeps the optional as it was on failure, and makes an explicit 0
        // count as a value.
        int64_t v = 0;
        e = json::decodeJson(*m, v);
        if (!e) *static_cast<std::optional<int64_t>*>(p) = v;
        break;
      }
      case FieldKind::Number:
        e = json::decodeJson(*m, *static_cast<double*>(p));
        break;
      case FieldKind::Boolean:
        e = json::decodeJson(*m, *static_cast<bool*>(p));
        break;
      case FieldKind::Texts:
        e = json::decodeJson(*m, *static_cast<std::vector<std::string>*>(p));
        break;
      case FieldKind::Records: {
        if (!m->is_array()) {
          e = json::typeError(*m, "array");
          break;
        }
        // The list must have its final size before at() hands out element pointers. A null entry
        // still takes a slot: [null, {}] gives two elements.
        f.resize(p, m->size());
        const RecordTable& items = f.items();
        for (size_t i = 0; i < m->size() && !e; ++i) e = decodeWith(items, (*m)[i], f.at(p, i));
        break;
      }
    }
    // Each level adds its own key, so an error inside a nested list names the outer field and then
    // the inner one, but not the entry's index.
    if (e) return wrapError(std::string("field \"") + f.key + "\": ", e);
  }
  return {};
}

json::Value schemaOf(const RecordTable& table) {
  json::Value props = json::Value::object();
  json::Value required = json::Value::array();
  for (const FieldDef& f : table.fields) {
    json::Value p = json::Value::object();
    p["type"] = typeWord(f.kind);
    p["description"] = f.description;
    if (f.kind == FieldKind::Texts) p["items"] = {{"type", "string"}};
    // This recursion follows the tables and not the data, so a record whose table reaches itself
    // would never finish.
    if (f.kind == FieldKind::Records) p["items"] = schemaOf(f.items());
    props[f.key] = std::move(p);
    if (f.required) required.push_back(f.key);
  }
  json::Value s = json::Value::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  s["required"] = std::move(required);
  return s;
}

Structured shareEncoded(const RecordTable& table, const void* record) {
  return std::make_shared<const json::Ordered>(encodeWith(table, record));
}

}  // namespace pelora::cli
