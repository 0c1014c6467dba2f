/*
 * Turns plain values into BoxedValue objects and back, gives colours and font weights their texts,
 * and implements the resource dictionary. The unbox functions answer nothing, not an error, when
 * the type differs. The dictionary searches a vector from the front, and its overloads taking an
 * object key go through KeyText to the text versions.
 */
#include "platform/ui/core.h"

#include <cstdio>

namespace pelora::platform::xaml {

Object::~Object() = default;

// The case numbers follow the order of alternatives in BoxedValue::Value, with bool reached
// through the default, so a change to that variant needs a change here.
std::wstring BoxedValue::TypeName() const {
  switch (value_.index()) {
    case 0:
      return L"String";
    case 1:
      return L"Double";
    case 2:
      return L"Int64";
    default:
      return L"Boolean";
  }
}

Ref<Object> box_value(std::wstring v) { return make<BoxedValue>(std::move(v)); }
// Without this overload a literal would pick the bool one, since pointer to bool is a built-in
// conversion and wstring is not. Null becomes an empty text.
Ref<Object> box_value(const wchar_t* v) { return make<BoxedValue>(std::wstring(v ? v : L"")); }
Ref<Object> box_value(double v) { return make<BoxedValue>(v); }
Ref<Object> box_value(int64_t v) { return make<BoxedValue>(v); }
Ref<Object> box_value(int32_t v) { return make<BoxedValue>(static_cast<int64_t>(v)); }
Ref<Object> box_value(bool v) { return make<BoxedValue>(v); }

std::optional<std::wstring> unbox_string(const Ref<Object>& o) {
  auto b = as<BoxedValue>(o);
  if (!b) return std::nullopt;
  if (auto* s = std::get_if<std::wstring>(&b->value())) return *s;
  return std::nullopt;
}
// Integers are accepted too, so a boxed 3 reads as 3.0. The reverse does not hold: unbox_int gives
// nothing for a boxed 3.0.
std::optional<double> unbox_double(const Ref<Object>& o) {
  auto b = as<BoxedValue>(o);
  if (!b) return std::nullopt;
  if (auto* d = std::get_if<double>(&b->value())) return *d;
  if (auto* i = std::get_if<int64_t>(&b->value())) return static_cast<double>(*i);
  return std::nullopt;
}
std::optional<int64_t> unbox_int(const Ref<Object>& o) {
  auto b = as<BoxedValue>(o);
  if (!b) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&b->value())) return *i;
  return std::nullopt;
}
std::optional<bool> unbox_bool(const Ref<Object>& o) {
  auto b = as<BoxedValue>(o);
  if (!b) return std::nullopt;
  if (auto* v = std::get_if<bool>(&b->value())) return *v;
  return std::nullopt;
}

// Alpha 255 is left out: {255, 16, 32, 255} gives #1020FF, while {128, 16, 32, 255} gives
// #801020FF.
std::wstring ColorText(Color c) {
  wchar_t buf[16];
  if (c.A == 255)
    std::swprintf(buf, 16, L"#%02X%02X%02X", c.R, c.G, c.B);
  else
    std::swprintf(buf, 16, L"#%02X%02X%02X%02X", c.A, c.R, c.G, c.B);
  return buf;
}

std::wstring FontWeightText(FontWeight w) {
  switch (w.Weight) {
    case 400:
      return L"Normal";
    case 500:
      return L"Medium";
    case 600:
      return L"SemiBold";
    case 700:
      return L"Bold";
    default:
      return std::to_wstring(w.Weight);
  }
}

// The brush's own Opacity is not folded into the colour. Null and gradient brushes give nothing.
std::optional<Color> BrushColor(const Ref<Brush>& b) {
  if (auto s = as<SolidColorBrush>(b)) return s->Color();
  return std::nullopt;
}
std::optional<Color> BrushColor(const Ref<Object>& b) { return BrushColor(as<Brush>(b)); }

// Null and boxed numbers fail here, so even HasKey raises for such a key instead of answering
// false.
std::wstring ResourceDictionary::KeyText(const Ref<Object>& key) {
  auto s = unbox_string(key);
  if (!s) throw hresult_invalid_argument(L"Resource keys are boxed texts.");
  return *s;
}
void ResourceDictionary::Insert(const Ref<Object>& key, Ref<Object> value) { Insert(KeyText(key), std::move(value)); }
// A replaced value keeps the old one's place, so the order of Keys does not change.
void ResourceDictionary::Insert(const std::wstring& key, Ref<Object> value) {
  for (auto& [k, v] : items_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(key, std::move(value));
}
bool ResourceDictionary::HasKey(const Ref<Object>& key) const { return HasKey(KeyText(key)); }
bool ResourceDictionary::HasKey(const std::wstring& key) const {
  for (auto& [k, v] : items_)
    if (k == key) return true;
  return false;
}
void ResourceDictionary::Remove(const Ref<Object>& key) { Remove(KeyText(key)); }
void ResourceDictionary::Remove(const std::wstring& key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      items_.erase(it);
      return;
    }
  }
  throw hresult_out_of_bounds(L"The key is not in the dictionary.");
}
Ref<Object> ResourceDictionary::Lookup(const Ref<Object>& key) const { return Lookup(KeyText(key)); }
Ref<Object> ResourceDictionary::Lookup(const std::wstring& key) const {
  for (auto& [k, v] : items_)
    if (k == key) return v;
  throw hresult_out_of_bounds(L"The key is not in the dictionary.");
}
// Null can also be a stored value; HasKey tells the two cases apart.
Ref<Object> ResourceDictionary::TryLookup(const std::wstring& key) const {
  for (auto& [k, v] : items_)
    if (k == key) return v;
  return nullptr;
}
std::vector<std::wstring> ResourceDictionary::Keys() const {
  std::vector<std::wstring> out;
  for (auto& [k, v] : items_) out.push_back(k);
  return out;
}

}  // namespace pelora::platform::xaml
