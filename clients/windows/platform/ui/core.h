// The headless XAML control layer: object model basics shared by every control.
//
// Namespace pelora::platform::xaml. Objects are reference counted (Ref<T> is a
// shared pointer, Weak<T> its weak form); every object is created with make<T>()
// and is touched on the UI thread only, like the platform's controls. Nothing is
// drawn: the tree keeps the properties, events and behaviour that screens set
// and read, and a small layout pass gives sizes and positions.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace pelora::platform::xaml {

template <class T>
using Ref = std::shared_ptr<T>;
template <class T>
using Weak = std::weak_ptr<T>;

// Root of every object of the layer.
class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object();
  // The platform class name, used by the dump and the test driver.
  virtual std::wstring TypeName() const = 0;
};

template <class T, class... A>
Ref<T> make(A&&... a) {
  return std::make_shared<T>(std::forward<A>(a)...);
}
// Checked cast: null when the object is not a T.
template <class T, class U>
Ref<T> as(const Ref<U>& o) {
  return std::dynamic_pointer_cast<T>(o);
}
template <class T>
Ref<T> self(T* t) {
  return std::static_pointer_cast<T>(t->shared_from_this());
}

// A boxed value (text, number or flag), as content, tags and resource keys use.
class BoxedValue final : public Object {
 public:
  using Value = std::variant<std::wstring, double, int64_t, bool>;
  explicit BoxedValue(Value v) : value_(std::move(v)) {}
  std::wstring TypeName() const override;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

Ref<Object> box_value(std::wstring v);
Ref<Object> box_value(const wchar_t* v);
Ref<Object> box_value(double v);
Ref<Object> box_value(int64_t v);
Ref<Object> box_value(int32_t v);
Ref<Object> box_value(bool v);
// The boxed text, or nothing when the object is not a boxed text.
std::optional<std::wstring> unbox_string(const Ref<Object>& o);
std::optional<double> unbox_double(const Ref<Object>& o);
std::optional<int64_t> unbox_int(const Ref<Object>& o);
std::optional<bool> unbox_bool(const Ref<Object>& o);

// Event registration token; 0 is "no registration".
struct event_token {
  int64_t value = 0;
  explicit operator bool() const { return value != 0; }
};

// A multicast event. `ev(handler)` adds a handler and returns its token,
// `ev(token)` removes it; `Raise` calls the handlers in order of registration
// on a copy of the list, so handlers may add or remove handlers. An error a
// handler raises propagates to whoever raised the event, as on the platform,
// where an unhandled error in a handler ends the program: handlers catch their own.
template <class... Args>
class Event {
 public:
  using Handler = std::function<void(Args...)>;
  event_token operator()(Handler h) {
    event_token t{++next_};
    handlers_.emplace_back(t.value, std::move(h));
    return t;
  }
  void operator()(event_token t) {
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
      if (it->first == t.value) {
        handlers_.erase(it);
        return;
      }
    }
  }
  void Raise(Args... a) const {
    auto copy = handlers_;
    for (auto& [id, h] : copy) h(a...);
  }
  size_t Count() const { return handlers_.size(); }
  void Clear() { handlers_.clear(); }

 private:
  int64_t next_ = 0;
  std::vector<std::pair<int64_t, Handler>> handlers_;
};

// ---- values ---------------------------------------------------------------

struct Color {
  uint8_t A = 0, R = 0, G = 0, B = 0;
  friend bool operator==(const Color&, const Color&) = default;
};
using ColorValue = Color;  // for members named Color
namespace Colors {
inline constexpr Color Transparent{0, 255, 255, 255};
inline constexpr Color Black{255, 0, 0, 0};
inline constexpr Color White{255, 255, 255, 255};
}  // namespace Colors
// "#RRGGBB" for opaque colours, "#AARRGGBB" otherwise.
std::wstring ColorText(Color c);

struct Thickness {
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
  friend bool operator==(const Thickness&, const Thickness&) = default;
};
inline Thickness ThicknessUniform(double v) { return {v, v, v, v}; }
struct CornerRadius {
  double TopLeft = 0, TopRight = 0, BottomRight = 0, BottomLeft = 0;
  friend bool operator==(const CornerRadius&, const CornerRadius&) = default;
};
inline CornerRadius CornerRadiusUniform(double v) { return {v, v, v, v}; }

struct Size {
  double Width = 0, Height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Point {
  double X = 0, Y = 0;
};
struct Rect {
  double X = 0, Y = 0, Width = 0, Height = 0;
};
struct SizeInt32 {
  int32_t Width = 0, Height = 0;
  friend bool operator==(const SizeInt32&, const SizeInt32&) = default;
};
struct RectInt32 {
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
};

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Visibility { Visible, Collapsed };
enum class HorizontalAlignment { Left, Center, Right, Stretch };
enum class VerticalAlignment { Top, Center, Bottom, Stretch };
enum class Orientation { Vertical, Horizontal };
enum class TextWrapping { NoWrap, Wrap, WrapWholeWords };
enum class TextTrimming { None, CharacterEllipsis, WordEllipsis, Clip };
enum class TextAlignment { Left, Center, Right, Justify };
enum class ElementTheme { Default, Light, Dark };
enum class ApplicationTheme { Light, Dark };
enum class ScrollBarVisibility { Disabled, Auto, Hidden, Visible };
enum class Stretch { None, Fill, Uniform, UniformToFill };
enum class FocusState { Unfocused, Pointer, Keyboard, Programmatic };
enum class GridUnitType { Auto, Pixel, Star };
enum class UnderlineStyle { None, Single };

struct FontWeight {
  uint16_t Weight = 400;
  friend bool operator==(const FontWeight&, const FontWeight&) = default;
};
namespace FontWeights {
inline constexpr FontWeight Normal{400};
inline constexpr FontWeight Medium{500};
inline constexpr FontWeight SemiBold{600};
inline constexpr FontWeight Bold{700};
}  // namespace FontWeights
std::wstring FontWeightText(FontWeight w);

struct GridLength {
  double Value = 1;
  xaml::GridUnitType GridUnitType = xaml::GridUnitType::Star;
  friend bool operator==(const GridLength&, const GridLength&) = default;
};
inline GridLength GridLengthPixels(double v) { return {v, GridUnitType::Pixel}; }
inline GridLength GridLengthStar(double v = 1) { return {v, GridUnitType::Star}; }
inline GridLength GridLengthAuto() { return {1, GridUnitType::Auto}; }

// ---- brushes, styles, resources --------------------------------------------

class Brush : public Object {
 public:
  double Opacity() const { return opacity_; }
  void Opacity(double v) { opacity_ = v; }

 private:
  double opacity_ = 1.0;
};

class SolidColorBrush final : public Brush {
 public:
  SolidColorBrush() = default;
  explicit SolidColorBrush(ColorValue c) : color_(c) {}
  std::wstring TypeName() const override { return L"SolidColorBrush"; }
  ColorValue Color() const { return color_; }
  void Color(ColorValue c) { color_ = c; }

 private:
  ColorValue color_{};
};

struct GradientStop {
  ColorValue Color;
  double Offset = 0;
};
class GradientBrush : public Brush {
 public:
  std::vector<GradientStop>& GradientStops() { return stops_; }
  const std::vector<GradientStop>& GradientStops() const { return stops_; }

 private:
  std::vector<GradientStop> stops_;
};
class RadialGradientBrush final : public GradientBrush {
 public:
  std::wstring TypeName() const override { return L"RadialGradientBrush"; }
};
class LinearGradientBrush final : public GradientBrush {
 public:
  std::wstring TypeName() const override { return L"LinearGradientBrush"; }
  Point StartPoint{0, 0}, EndPoint{1, 1};
};

// The colour of a brush when it is a solid one.
std::optional<Color> BrushColor(const Ref<Brush>& b);
std::optional<Color> BrushColor(const Ref<Object>& b);

// A named style. Setters are kept by property name; the controls read the
// few they honour (the accent button style, text block styles' font values).
class Style final : public Object {
 public:
  Style() = default;
  Style(std::wstring key, std::wstring targetType) : key_(std::move(key)), target_(std::move(targetType)) {}
  std::wstring TypeName() const override { return L"Style"; }
  const std::wstring& Key() const { return key_; }
  const std::wstring& TargetType() const { return target_; }
  void Set(const std::wstring& property, Ref<Object> value) { setters_[property] = std::move(value); }
  Ref<Object> Get(const std::wstring& property) const {
    auto it = setters_.find(property);
    return it == setters_.end() ? nullptr : it->second;
  }

 private:
  std::wstring key_, target_;
  std::map<std::wstring, Ref<Object>> setters_;
};

// A resource dictionary keyed by boxed texts, in insertion order.
class ResourceDictionary final : public Object {
 public:
  std::wstring TypeName() const override { return L"ResourceDictionary"; }
  // Insert replaces an existing value under the same key.
  void Insert(const Ref<Object>& key, Ref<Object> value);
  void Insert(const std::wstring& key, Ref<Object> value);
  bool HasKey(const Ref<Object>& key) const;
  bool HasKey(const std::wstring& key) const;
  // Removing a missing key raises, as the platform map does.
  void Remove(const Ref<Object>& key);
  void Remove(const std::wstring& key);
  // Lookup of a missing key raises E_BOUNDS; TryLookup gives null.
  Ref<Object> Lookup(const Ref<Object>& key) const;
  Ref<Object> Lookup(const std::wstring& key) const;
  Ref<Object> TryLookup(const std::wstring& key) const;
  uint32_t Size() const { return static_cast<uint32_t>(items_.size()); }
  std::vector<std::wstring> Keys() const;
  void Clear() { items_.clear(); }

 private:
  static std::wstring KeyText(const Ref<Object>& key);
  std::vector<std::pair<std::wstring, Ref<Object>>> items_;
};

}  // namespace pelora::platform::xaml
