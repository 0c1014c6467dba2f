// Text in the element tree: inlines, text blocks, how the layout pass measures
// text, and font icons.
#pragma once

#include "platform/ui/elements.h"

namespace pelora::platform::xaml {

// The font values a text is measured with.
struct TextStyle {
  std::wstring Family;
  double Size = 14;
  xaml::FontWeight Weight = FontWeights::Normal;
};

class Inline : public Object {
 public:
  Ref<Brush> Foreground() const { return foreground_; }
  void Foreground(Ref<Brush> b) { foreground_ = std::move(b); }
  std::optional<FontWeight> FontWeight_;
  virtual std::wstring PlainText() const = 0;

 private:
  Ref<Brush> foreground_;
};
class Run final : public Inline {
 public:
  Run() = default;
  explicit Run(std::wstring t) : text_(std::move(t)) {}
  std::wstring TypeName() const override { return L"Run"; }
  std::wstring Text() const { return text_; }
  void Text(std::wstring t) { text_ = std::move(t); }
  std::wstring PlainText() const override { return text_; }

 private:
  std::wstring text_;
};
class LineBreak final : public Inline {
 public:
  std::wstring TypeName() const override { return L"LineBreak"; }
  std::wstring PlainText() const override { return L"\n"; }
};
// A link inside text. The platform opens NavigateUri in the browser when it is
// set; the program's own opener is asked for it (see SetUriLauncher).
class Hyperlink final : public Inline {
 public:
  std::wstring TypeName() const override { return L"Hyperlink"; }
  std::vector<Ref<Inline>>& Inlines() { return inlines_; }
  const std::vector<Ref<Inline>>& Inlines() const { return inlines_; }
  std::wstring NavigateUri() const { return uri_; }
  void NavigateUri(std::wstring u) { uri_ = std::move(u); }
  xaml::UnderlineStyle UnderlineStyle() const { return underline_; }
  void UnderlineStyle(xaml::UnderlineStyle u) { underline_ = u; }
  std::wstring PlainText() const override;
  Event<const Ref<Object>&, const RoutedEventArgs&> Click;
  // What a click does: the Click event, then the link's address is opened.
  void Activate();

 private:
  std::vector<Ref<Inline>> inlines_;
  std::wstring uri_;
  xaml::UnderlineStyle underline_ = xaml::UnderlineStyle::Single;
};

// Where the layer hands the links it opens (hyperlinks, hyperlink buttons).
// Tests and the program set it; by default links are dropped.
void SetUriLauncher(std::function<void(const std::wstring&)> launcher);
void LaunchUri(const std::wstring& uri);

class TextBlock final : public FrameworkElement {
 public:
  std::wstring TypeName() const override { return L"TextBlock"; }
  // The text: the runs of the inlines joined. Setting it replaces the inlines.
  std::wstring Text() const;
  void Text(std::wstring t);
  std::vector<Ref<Inline>>& Inlines() { return inlines_; }
  const std::vector<Ref<Inline>>& Inlines() const { return inlines_; }
  double FontSize() const { return fontSize_; }
  void FontSize(double v) { fontSize_ = v; }
  xaml::FontWeight FontWeight() const { return weight_; }
  void FontWeight(xaml::FontWeight w) { weight_ = w; }
  std::wstring FontFamily() const { return family_; }
  void FontFamily(std::wstring f) { family_ = std::move(f); }
  Ref<Brush> Foreground() const { return foreground_; }
  void Foreground(Ref<Brush> b) { foreground_ = std::move(b); }
  xaml::TextWrapping TextWrapping() const { return wrapping_; }
  void TextWrapping(xaml::TextWrapping w) { wrapping_ = w; }
  xaml::TextTrimming TextTrimming() const { return trimming_; }
  void TextTrimming(xaml::TextTrimming t) { trimming_ = t; }
  xaml::TextAlignment TextAlignment() const { return alignment_; }
  void TextAlignment(xaml::TextAlignment a) { alignment_ = a; }
  bool IsTextSelectionEnabled() const { return selectable_; }
  void IsTextSelectionEnabled(bool v) { selectable_ = v; }
  int32_t MaxLines() const { return maxLines_; }
  void MaxLines(int32_t v) { maxLines_ = v; }
  Thickness Padding() const { return padding_; }
  void Padding(Thickness t) { padding_ = t; }
  // After layout: whether the text was cut to fit (trimming on, too wide).
  bool IsTextTrimmed() const { return trimmed_; }
  // After layout: the number of lines the text takes.
  int32_t LineCount() const { return lines_; }
  // The font values the layout pass measures the text with.
  TextStyle MeasureStyle() const;

 protected:
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;

 private:
  std::vector<Ref<Inline>> inlines_;
  double fontSize_ = 14;
  xaml::FontWeight weight_ = FontWeights::Normal;
  std::wstring family_;
  Ref<Brush> foreground_;
  xaml::TextWrapping wrapping_ = xaml::TextWrapping::NoWrap;
  xaml::TextTrimming trimming_ = xaml::TextTrimming::None;
  xaml::TextAlignment alignment_ = xaml::TextAlignment::Left;
  bool selectable_ = false;
  int32_t maxLines_ = 0;
  Thickness padding_{};
  bool trimmed_ = false;
  int32_t lines_ = 0;
};

// How the layout pass measures text: the advance of a single line and the
// height of a line. XamlRoot::UpdateLayout() uses FixedTextMeasurer, whose
// results are the same on every machine (tests rely on them); the renderer
// lays out with a measurer over the fonts it draws with, so what it draws fits.
class TextMeasurer {
 public:
  virtual ~TextMeasurer();
  virtual double Width(const std::wstring& line, const TextStyle& style) const = 0;
  // The line advance; the same rule for every measurer keeps heights stable.
  virtual double LineHeight(const TextStyle& style) const { return std::ceil(style.Size * 1.33); }
};
// A fixed advance per character by font (no fonts are loaded).
class FixedTextMeasurer final : public TextMeasurer {
 public:
  double Width(const std::wstring& line, const TextStyle& style) const override;
  static const FixedTextMeasurer& Instance();
};

// Text metrics of the layout pass, through the measurer in force on this
// thread (FixedTextMeasurer outside XamlRoot::UpdateLayout(measurer)).
struct TextMetrics {
  // The fixed measurer's advance of one character.
  static double CharWidth(const std::wstring& family, double fontSize);
  static double LineHeight(double fontSize);
  static double Width(const std::wstring& line, const TextStyle& style);
  static const TextMeasurer& Current();
  // One wrapped line: `Length` characters of the text from `Start`.
  struct LineRange {
    size_t Start = 0, Length = 0;
  };
  // Lines of `text` when wrapped within `width` (infinite or `wrap` false: no
  // wrapping; line feeds always break). Greedy by words; a word longer than a
  // line is broken between characters.
  static std::vector<LineRange> WrapRanges(const std::wstring& text, const TextStyle& style, double width, bool wrap);
  static std::vector<std::wstring> Wrap(const std::wstring& text, const std::wstring& family, double fontSize,
                                        double width, bool wrap, xaml::FontWeight weight = FontWeights::Normal);
};
// Puts a measurer in force on this thread for the life of the object.
class ScopedTextMeasurer {
 public:
  explicit ScopedTextMeasurer(const TextMeasurer& m);
  ~ScopedTextMeasurer();
  ScopedTextMeasurer(const ScopedTextMeasurer&) = delete;
  ScopedTextMeasurer& operator=(const ScopedTextMeasurer&) = delete;

 private:
  const TextMeasurer* previous_;
};

class IconElement : public FrameworkElement {
 public:
  Ref<Brush> Foreground() const { return foreground_; }
  void Foreground(Ref<Brush> b) { foreground_ = std::move(b); }

 private:
  Ref<Brush> foreground_;
};
class FontIcon final : public IconElement {
 public:
  std::wstring TypeName() const override { return L"FontIcon"; }
  std::wstring Glyph() const { return glyph_; }
  void Glyph(std::wstring g) { glyph_ = std::move(g); }
  double FontSize() const { return fontSize_; }
  void FontSize(double v) { fontSize_ = v; }
  std::wstring FontFamily() const { return family_; }
  void FontFamily(std::wstring f) { family_ = std::move(f); }

 protected:
  Size MeasureOverride(Size) override { return {fontSize_, fontSize_}; }

 private:
  std::wstring glyph_;
  double fontSize_ = 20;
  std::wstring family_;
};

}  // namespace pelora::platform::xaml
