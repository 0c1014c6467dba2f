// The renderer: each kind of element draws its own template here, with the
// brushes its theme resources give for its state. Sizes a tree leaves unset
// (a template button's corner radius, a field's border) take the platform's.
#include "platform/ui/render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>

#include "platform/strings.h"

namespace pelora::platform::xaml {

namespace {

constexpr double kControlRadius = 4;  // the platform's control corner radius
constexpr double kOverlayRadius = 8;  // dialogs and flyouts
constexpr wchar_t kEllipsis = L'\x2026';
constexpr const char* kIconFontFamily = "Material Icons";

// The range is the Basic Multilingual Plane's private use area, ends included. PangoMeasurer and
// DrawText both classify characters with it, so a glyph that measures as an icon cell is also a
// candidate for drawing as one.
bool IsPrivateUse(wchar_t c) { return c >= 0xE000 && c <= 0xF8FF; }
// False for an empty string, because std::all_of would report true for an empty range and DrawText
// would then treat an empty line as icons. One ordinary character in the string is enough to send
// it down the pango path instead.
bool AllPrivateUse(const std::wstring& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](wchar_t c) { return IsPrivateUse(c); });
}

// ---- icons -----------------------------------------------------------------------

// The program names its icons by code points of the platform's icon font,
// which is not free to ship. Each code point the program uses is drawn with
// the nearest glyph of the free "Material Icons" font; a code point missing
// here draws as an outlined square of its size.
PangoContext* SharedContext();

// Pairs a code point found in the element tree with the one looked up in the free icon font;
// IconFontGlyph reads the table in this direction.
struct IconEntry {
  wchar_t platform, free;
};
// The lookup is a linear scan that takes the first match, so the order of the rows has no effect,
// but a second row with the same left value would never be reached. Both columns lie in the
// private use range that IsPrivateUse tests.
constexpr IconEntry kIconGlyphs[] = {
    {0xE192, 0xE0DA},  // permissions (a key)      -> vpn_key
    {0xE70D, 0xE5CF},  // chevron down             -> expand_more
    {0xE70F, 0xE3C9},  // edit                     -> edit
    {0xE710, 0xE145},  // add                      -> add
    {0xE711, 0xE5CD},  // cancel                   -> close
    {0xE712, 0xE5D3},  // more                     -> more_horiz
    {0xE713, 0xE8B8},  // settings                 -> settings
    {0xE716, 0xE7FB},  // people                   -> people
    {0xE721, 0xE8B6},  // search                   -> search
    {0xE73E, 0xE5CA},  // check mark               -> check
    {0xE74D, 0xE872},  // delete                   -> delete
    {0xE756, 0xEB8E},  // command prompt           -> terminal
    {0xE768, 0xE037},  // play                     -> play_arrow
    {0xE769, 0xE034},  // pause                    -> pause
    {0xE76C, 0xE5CC},  // chevron right            -> chevron_right
    {0xE774, 0xE80B},  // globe                    -> public
    {0xE7BA, 0xE002},  // warning                  -> warning
    {0xE7F4, 0xE30C},  // monitor                  -> desktop_windows
    {0xE81E, 0xE53B},  // map layers               -> layers
    {0xE896, 0xE2C4},  // download                 -> file_download
    {0xE8A7, 0xE89E},  // open in new window       -> open_in_new
    {0xE8B7, 0xE2C7},  // folder                   -> folder
    {0xE8C7, 0xE870},  // payment card             -> credit_card
    {0xE8C8, 0xE14D},  // copy                     -> content_copy
    {0xE8EA, 0xE32C},  // cell phone               -> smartphone
    {0xE8FA, 0xE7FE},  // add friend               -> person_add
    {0xE99A, 0xF06C},  // robot                    -> smart_toy
    {0xEEA0, 0xE875},  // machines (a server)      -> dns
    {0xF133, 0xE8F6},  // gift                     -> card_giftcard
};

}  // namespace

// Gives 0 for a code point without a row, which DrawIcons takes as the signal for the outlined
// square. For example 0xE70D gives 0xE5CF. No row may therefore map to 0.
wchar_t IconFontGlyph(wchar_t platformGlyph) {
  for (const auto& e : kIconGlyphs)
    if (e.platform == platformGlyph) return e.free;
  return 0;
}

// Takes a code point of the free font, such as a result of IconFontGlyph, not one of the
// platform's. Pango substitutes another family when the requested one is absent, so the loaded
// font is described again and its family name compared before its coverage is asked.
bool IconFontHasGlyph(wchar_t glyph) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, kIconFontFamily);
  pango_font_description_set_absolute_size(d, 16 * PANGO_SCALE);
  PangoFont* font = pango_font_map_load_font(pango_cairo_font_map_get_default(), SharedContext(), d);
  pango_font_description_free(d);
  if (!font) return false;
  // A machine without the font gives some other family, which must not count.
  PangoFontDescription* got = pango_font_describe(font);
  // The name has to be copied into a std::string while `got` is alive, since the description owns
  // the characters it returns.
  bool ours = std::string(pango_font_description_get_family(got)) == kIconFontFamily;
  pango_font_description_free(got);
  bool has = ours && pango_font_has_char(font, static_cast<gunichar>(glyph));
  g_object_unref(font);
  return has;
}

namespace {

// ---- fonts ---------------------------------------------------------------------

// The font family pango draws a family with: the family itself when the
// machine has it, else DejaVu Sans Mono for monospaced families and DejaVu Sans
// for the rest.
std::string DrawnFamily(const std::wstring& family) {
  // The set of installed families is filled on the first call that reaches it and then kept for
  // the life of the process, so a font installed later is not noticed. The mutex guards both the
  // filling and the lookups; `mono` is constant and is read without it.
  static std::mutex mu;
  static std::set<std::string> installed;
  static bool listed = false;
  static const std::set<std::wstring> mono = {L"Consolas",       L"Cascadia Mono", L"Cascadia Code", L"Courier New",
                                              L"Lucida Console", L"monospace",     L"Segoe UI Mono"};
  // An empty family and the listed monospaced names are answered before the installed set is
  // consulted, so "Consolas" gives DejaVu Sans Mono whether or not the machine has Consolas.
  if (family.empty()) return "DejaVu Sans";
  if (mono.count(family)) return "DejaVu Sans Mono";
  std::lock_guard<std::mutex> lock(mu);
  if (!listed) {
    listed = true;
    PangoFontFamily** families = nullptr;
    int n = 0;
    pango_font_map_list_families(pango_cairo_font_map_get_default(), &families, &n);
    for (int i = 0; i < n; ++i) installed.insert(pango_font_family_get_name(families[i]));
    // Only the array belongs to the caller; the families in it belong to the font map and must not
    // be freed here.
    g_free(families);
  }
  std::string name = to_utf8(family);
  return installed.count(name) ? name : "DejaVu Sans";
}

// The caller owns the description and frees it with pango_font_description_free. The absolute size
// is in device units, not points, so a size of 14 becomes 14 * PANGO_SCALE. Sizes below 1 are
// raised to 1 and the weight is kept within 100 to 1000, the span of pango's own named weights.
PangoFontDescription* FontOf(const TextStyle& s) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, DrawnFamily(s.Family).c_str());
  pango_font_description_set_absolute_size(d, std::max(1.0, s.Size) * PANGO_SCALE);
  pango_font_description_set_weight(d, static_cast<PangoWeight>(std::clamp<int>(s.Weight.Weight, 100, 1000)));
  return d;
}

// One pango context for measuring and drawing, with unhinted metrics, so the
// width measured in layout is the width drawn at any scale.
PangoContext* SharedContext() {
  // Made once and kept until the process ends, so callers borrow it and must not unref it. The
  // drawing code updates this same context for its cairo target before it shows a layout, which
  // means the context is shared state between measuring and drawing.
  static PangoContext* ctx = [] {
    PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(c, o);
    cairo_font_options_destroy(o);
    // Paragraphs run left to right, as a text element's default flow
    // direction has them: the first strong character does not choose.
    pango_context_set_base_dir(c, PANGO_DIRECTION_LTR);
    return c;
  }();
  return ctx;
}

// Measures one line at a time with the same font description and the same context that DrawText
// uses. Layout and drawing have to agree on widths, or text that just fitted in layout would be
// trimmed or wrapped differently when it is painted.
class PangoMeasurer final : public TextMeasurer {
 public:
  double Width(const std::wstring& line, const TextStyle& style) const override {
    if (line.empty()) return 0;
    // Everything that affects the width is part of the key. The U+001F separators keep the fields
    // apart, so that the digits of a size and a weight, or of a weight and a line that begins with
    // a number, cannot run together and form another entry's key.
    std::wstring key = style.Family + L'\x1F' + std::to_wstring(style.Size) + L'\x1F' +
                       std::to_wstring(style.Weight.Weight) + L'\x1F' + line;
    // The lock is held through the pango calls as well as the cache access, so two threads that
    // measure at once take turns on the shared context.
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    // Private-use glyphs advance by the font size (an icon font's cell).
    std::wstring rest;
    // Icon characters are taken out of the line and counted, and the remaining characters are
    // measured together. At size 16, two icons and a text 30 wide give 2 * 16 + 30 = 62. The cell
    // of one font size is the same step that DrawIcons uses between glyphs.
    double icons = 0;
    for (wchar_t c : line) {
      if (IsPrivateUse(c))
        icons += style.Size;
      else
        rest += c;
    }
    double w = icons;
    if (!rest.empty()) {
      PangoLayout* layout = pango_layout_new(SharedContext());
      PangoFontDescription* font = FontOf(style);
      pango_layout_set_font_description(layout, font);
      pango_layout_set_auto_dir(layout, FALSE);
      std::string utf8 = to_utf8(rest);
      pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
      PangoRectangle logical;
      pango_layout_get_extents(layout, nullptr, &logical);
      w += static_cast<double>(logical.width) / PANGO_SCALE;
      pango_font_description_free(font);
      g_object_unref(layout);
    }
    // The cache is emptied as a whole once it has passed 20000 entries, just before the new width
    // goes in. That bounds the memory without keeping track of use; the widths dropped are simply
    // measured again when asked for.
    if (cache_.size() > 20000) cache_.clear();
    cache_.emplace(std::move(key), w);
    return w;
  }

 private:
  mutable std::mutex mu_;
  mutable std::unordered_map<std::wstring, double> cache_;
};

// ---- colours and paths ----------------------------------------------------------

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
};
// The brush's opacity scales alpha alone. The channels stay unpremultiplied because
// cairo_set_source_rgba and the gradient stops expect them so. A colour with A = 128 at opacity
// 0.5 gives an alpha of about 0.25.
Rgba ToRgba(Color c, double opacity = 1) { return {c.R / 255.0, c.G / 255.0, c.B / 255.0, c.A / 255.0 * opacity}; }

// Sets the brush as the source over `box` (gradients are relative to it);
// false when the brush draws nothing.
bool SetBrush(cairo_t* cr, const Ref<Brush>& brush, Rect box) {
  // On false the context still holds its former source, so a caller must skip its fill or stroke;
  // painting anyway would use whatever colour was set last.
  if (!brush || brush->Opacity() <= 0) return false;
  if (auto s = as<SolidColorBrush>(brush)) {
    Rgba c = ToRgba(s->Color(), brush->Opacity());
    if (c.a <= 0) return false;
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    return true;
  }
  auto g = as<GradientBrush>(brush);
  if (!g || g->GradientStops().empty()) return false;
  cairo_pattern_t* p = nullptr;
  if (auto l = as<LinearGradientBrush>(brush)) {
    // Start and end points are fractions of the box. In a box at X = 10 and 200 wide, a
    // StartPoint.X of 0.5 lands at 10 + 0.5 * 200 = 110.
    p = cairo_pattern_create_linear(box.X + l->StartPoint.X * box.Width, box.Y + l->StartPoint.Y * box.Height,
                                    box.X + l->EndPoint.X * box.Width, box.Y + l->EndPoint.Y * box.Height);
  } else {
    double cx = box.X + box.Width / 2, cy = box.Y + box.Height / 2;
    // A gradient brush that is not linear is drawn as a radial one from the centre of the box,
    // reaching half its longer side: 50 for a box of 100 by 40.
    p = cairo_pattern_create_radial(cx, cy, 0, cx, cy, std::max(box.Width, box.Height) / 2);
  }
  for (auto& stop : g->GradientStops()) {
    Rgba c = ToRgba(stop.Color, brush->Opacity());
    cairo_pattern_add_color_stop_rgba(p, stop.Offset, c.r, c.g, c.b, c.a);
  }
  cairo_set_source(cr, p);
  // The context took its own reference in cairo_set_source, so ours can be dropped at once.
  cairo_pattern_destroy(p);
  return true;
}

// Adds a closed outline to the current path and paints nothing; the caller fills, strokes or
// clips. Each radius is limited to half the shorter side, so a radius of 15 on a box of 40 by 20
// becomes 10 and the ends turn into half circles. Width and height must not be negative, as
// std::clamp needs its upper bound to be at least its lower one.
void RoundedRect(cairo_t* cr, Rect r, CornerRadius cr4) {
  double maxR = std::min(r.Width, r.Height) / 2;
  double tl = std::clamp(cr4.TopLeft, 0.0, maxR), tr = std::clamp(cr4.TopRight, 0.0, maxR);
  double br = std::clamp(cr4.BottomRight, 0.0, maxR), bl = std::clamp(cr4.BottomLeft, 0.0, maxR);
  // A new sub-path, rather than a new path, lets DrawChrome put two outlines into one path. It
  // also keeps cairo_arc from drawing a line from the previous current point to the first corner.
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.X + r.Width - tr, r.Y + tr, tr, -M_PI / 2, 0);
  cairo_arc(cr, r.X + r.Width - br, r.Y + r.Height - br, br, 0, M_PI / 2);
  cairo_arc(cr, r.X + bl, r.Y + r.Height - bl, bl, M_PI / 2, M_PI);
  cairo_arc(cr, r.X + tl, r.Y + tl, tl, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}
// The radius of the inner outline of a border. Each corner loses half the thicker of its two
// adjoining sides and stops at 0: radius 8 with a uniform border of 1 gives 7.5, and radius 1 with
// a border of 4 gives 0, a square corner.
CornerRadius Shrink(CornerRadius r, Thickness t) {
  return {std::max(0.0, r.TopLeft - std::max(t.Left, t.Top) / 2),
          std::max(0.0, r.TopRight - std::max(t.Right, t.Top) / 2),
          std::max(0.0, r.BottomRight - std::max(t.Right, t.Bottom) / 2),
          std::max(0.0, r.BottomLeft - std::max(t.Left, t.Bottom) / 2)};
}
// Insets larger than the rectangle give a size of 0 rather than a negative one, which RoundedRect
// and DrawText rely on. The origin still moves by the full left and top insets.
Rect Deflate(Rect r, Thickness t) {
  return {r.X + t.Left, r.Y + t.Top, std::max(0.0, r.Width - t.Left - t.Right),
          std::max(0.0, r.Height - t.Top - t.Bottom)};
}
bool IsZero(CornerRadius r) { return r == CornerRadius{}; }

// Clips to a rectangle widened to whole device pixels: cairo keeps such clips
// as regions, which costs nothing per drawing call (a fractional one would be
// a mask of the whole picture).
void ClipRect(cairo_t* cr, Rect r) {
  // The corners are converted to device pixels, snapped outward there, and used as a path under
  // the identity matrix. The tolerance of 0.01 keeps rounding noise from adding a pixel: edges at
  // 10.3 and 30.7 become 10 and 31, while 30.005 stays at 30.
  double ax = r.X, ay = r.Y, bx = r.X + r.Width, by = r.Y + r.Height;
  cairo_user_to_device(cr, &ax, &ay);
  cairo_user_to_device(cr, &bx, &by);
  double x0 = std::floor(std::min(ax, bx) + 0.01), y0 = std::floor(std::min(ay, by) + 0.01);
  double x1 = std::ceil(std::max(ax, bx) - 0.01), y1 = std::ceil(std::max(ay, by) - 0.01);
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0));
  // The restore has to come before the clip. It brings back the transformation but leaves the path
  // alone, whereas a clip set before it would be undone by it. The clip then lasts until the
  // caller's own cairo_restore, so callers wrap this function in a save and restore pair.
  cairo_restore(cr);
  cairo_clip(cr);
}
bool IsZero(Thickness t) { return t == Thickness{}; }

// A background and a border as the platform's Border draws them: the
// background fills the rounded outline, the border is a band of its thickness
// inside the outline (even-odd between the outer and the inner outline).
void DrawChrome(cairo_t* cr, Rect box, const Ref<Brush>& background, const Ref<Brush>& border, Thickness thickness,
                CornerRadius radius) {
  // Gradients of the background and of the border are both laid over the full outer box, so the
  // two line up. With a box of 100 by 32, a border of 1 and a radius of 4, the band lies between
  // that outline and one of 98 by 30 with radius 3.5.
  if (box.Width <= 0 || box.Height <= 0) return;
  if (SetBrush(cr, background, box)) {
    RoundedRect(cr, box, radius);
    cairo_fill(cr);
  }
  if (!IsZero(thickness) && SetBrush(cr, border, box)) {
    cairo_save(cr);
    // Under the even-odd rule the area inside both outlines is left out, which leaves the band.
    // The save and restore around it keep this rule from reaching later fills, which expect
    // cairo's default winding rule.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    RoundedRect(cr, box, radius);
    RoundedRect(cr, Deflate(box, thickness), Shrink(radius, thickness));
    cairo_fill(cr);
    cairo_restore(cr);
  }
}

// ---- text ------------------------------------------------------------------------

// A stretch of a text block's text with its own look.
struct StyledRun {
  // A half-open range of wide-character indices into the whole text, not into a line and not in
  // UTF-8 bytes. DrawText converts it for each line it draws. An optional that is empty means the
  // block's own look applies.
  size_t start = 0, end = 0;
  std::optional<Color> color;
  std::optional<FontWeight> weight;
  bool underline = false;
};

// All that DrawText needs besides the text and the box. The defaults give one unwrapped line at
// the top left, cut at the box; maxLines of 0 means no limit.
struct TextLook {
  TextStyle style;
  Color color;
  TextWrapping wrapping = TextWrapping::NoWrap;
  TextTrimming trimming = TextTrimming::None;
  TextAlignment alignment = TextAlignment::Left;
  VerticalAlignment vertical = VerticalAlignment::Top;
  int32_t maxLines = 0;
  std::vector<StyledRun> spans;
};

// Whether the last strongly directed character of `text` is written right
// to left (Hebrew, Arabic and the scripts beside them).
bool EndsRightToLeft(const std::wstring& text) {
  // The scan runs backwards and the first strongly directed character it meets decides. Digits,
  // spaces and punctuation match neither test and are passed over, so a Hebrew word followed by "
  // 12" still gives true. A text without any strong character gives false.
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const auto c = static_cast<uint32_t>(*it);
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
        (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF))
      return true;
    if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
        (c >= 0x00C0 && c < 0x0590 && c != 0x00D7 && c != 0x00F7) || (c >= 0x0900 && c < 0x2000) ||
        (c >= 0x2C00 && c < 0xFB1D) || c >= 0x20000)
      return false;
  }
  return false;
}

// The longest start of `line` that fits `width` with an ellipsis after it;
// with words, it ends at a word's end where one fits.
std::wstring Ellipsize(const std::wstring& line, const TextStyle& style, double width, bool words) {
  const TextMeasurer& m = FontTextMeasurer();
  // `lo` is a length known to fit, or 0, and `hi` is the longest one still possible. The middle is
  // rounded up so that `lo = mid` makes progress when the two are one apart. A length of 0 is
  // accepted without a test, so the result holds at least the ellipsis even in a box narrower than
  // it.
  size_t lo = 0, hi = line.size();
  while (lo < hi) {  // largest n with width(prefix(n) + ellipsis) <= width
    size_t mid = (lo + hi + 1) / 2;
    if (m.Width(line.substr(0, mid) + kEllipsis, style) <= width + 0.01)
      lo = mid;
    else
      hi = mid - 1;
  }
  size_t n = lo;
  if (words) {
    // The search starts at index n, the character just after the kept part, so a word that ends
    // exactly there survives. In "Hello brave world", n = 9 finds the space at 5 and keeps
    // "Hello", while n = 11 finds the space at 11 and keeps "Hello brave". Without an earlier
    // space the cut stays inside the word.
    size_t sp = line.rfind(L' ', n);
    if (sp != std::wstring::npos && sp > 0 && n < line.size()) n = sp;
  }
  while (n > 0 && line[n - 1] == L' ') --n;
  // Where what is kept ends in right-to-left writing (a Hebrew or Arabic
  // name), the ellipsis belongs to that run, at its logical end (its left):
  // a right-to-left mark after it makes it take the run's direction.
  std::wstring kept = line.substr(0, n) + kEllipsis;
  if (EndsRightToLeft(line.substr(0, n))) kept += L'\u200F';
  return kept;
}

// Icon glyphs in cells of `size` from (x, y): each mapped one in the free
// icon font, centred in its cell; an unmapped one as a thin outlined square.
void DrawIcons(cairo_t* cr, const std::wstring& glyphs, double size, double x, double y, Rgba c) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  for (size_t i = 0; i < glyphs.size(); ++i) {
    // Cells are one font size wide and glyphs are centred in them, so the free font's own advance
    // widths do not shift the row away from the width that PangoMeasurer reported.
    double cx = x + i * size;
    wchar_t g = IconFontGlyph(glyphs[i]);
    if (!g) {
      cairo_set_line_width(cr, 1);
      // The half-unit offset and the size reduced by 1 keep the one-unit stroke inside the cell:
      // for size 16 the line's outer edges fall at 0 and 16.
      cairo_rectangle(cr, cx + 0.5, y + 0.5, std::max(0.0, size - 1), std::max(0.0, size - 1));
      cairo_stroke(cr);
      continue;
    }
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kIconFontFamily);
    pango_font_description_set_absolute_size(font, std::max(1.0, size) * PANGO_SCALE);
    PangoLayout* layout = pango_layout_new(SharedContext());
    pango_layout_set_font_description(layout, font);
    std::string utf8 = to_utf8(std::wstring(1, g));
    pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    double w = static_cast<double>(logical.width) / PANGO_SCALE, h = static_cast<double>(logical.height) / PANGO_SCALE;
    // Takes over the transformation and font options of this cairo context into the shared one.
    // The layout was made before that, so it must be told that its context changed, or it would
    // keep the results computed for the earlier state.
    pango_cairo_update_context(cr, SharedContext());
    pango_layout_context_changed(layout);
    // The free font's strokes are drawn for a 24-pixel grid and come out thin
    // and faint at the 12 to 16 pixels the program uses; a hairline around
    // the outline gives them about the weight of the platform's icons there.
    // The path starts afresh before the layout's point is set: a new path
    // after it would drop the point and draw the glyph at the origin.
    cairo_new_path(cr);
    cairo_move_to(cr, cx + (size - w) / 2, y + (size - h) / 2);
    pango_cairo_layout_path(cr, layout);
    // The hairline is a fortieth of the size within 0.25 and 0.5: 0.3 at size 12, 0.4 at 16, and
    // 0.5 from 20 upwards.
    cairo_set_line_width(cr, std::clamp(size / 40, 0.25, 0.5));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // The fill must preserve the path, since the stroke that follows draws around the same
    // outline.
    cairo_fill_preserve(cr);
    cairo_stroke(cr);
    g_object_unref(layout);
    pango_font_description_free(font);
  }
}

// Draws text in `box` as the look says, cut to the box: it wraps or trims as
// told, and what still does not fit is clipped, never drawn outside.
void DrawText(cairo_t* cr, const std::wstring& text, const TextLook& look, Rect box) {
  // Lines are broken first, then limited by maxLines and, when trimming, by the box's height; the
  // block of remaining lines is placed vertically, and each line is trimmed, aligned and drawn on
  // its own. The empty-box test also protects callers that pass a width or height they computed as
  // 0 or less.
  if (text.empty() || box.Width <= 0 || box.Height <= 0) return;
  const TextMeasurer& m = FontTextMeasurer();
  double lh = m.LineHeight(look.style);
  bool wrap = look.wrapping != TextWrapping::NoWrap;
  auto lines = TextMetrics::WrapRanges(text, look.style, box.Width, wrap);
  size_t shown = lines.size();
  if (look.maxLines > 0) shown = std::min<size_t>(shown, look.maxLines);
  // TextTrimming::Clip is not counted as trimming here: such text gets no ellipsis and is just cut
  // by the clip below.
  bool trims = look.trimming == TextTrimming::CharacterEllipsis || look.trimming == TextTrimming::WordEllipsis;
  if (trims) {
    // Only whole lines show when the text is trimmed.
    size_t fit = std::max<size_t>(1, static_cast<size_t>(std::floor((box.Height + 0.01) / lh)));
    // At least one line is kept, even when the box is lower than a line. A box 50 high with lines
    // of 19 shows floor(50 / 19) = 2 whole lines; the 0.01 keeps a height that equals a number of
    // lines from losing the last one to rounding.
    shown = std::min(shown, fit);
  }
  bool cutLines = shown < lines.size();
  double total = shown * lh;
  double y0 = box.Y;
  if (look.vertical == VerticalAlignment::Center) y0 += (box.Height - total) / 2;
  if (look.vertical == VerticalAlignment::Bottom) y0 += box.Height - total;

  cairo_save(cr);
  ClipRect(cr, box);
  Rgba base = ToRgba(look.color);
  PangoFontDescription* font = FontOf(look.style);
  for (size_t i = 0; i < shown; ++i) {
    std::wstring line = text.substr(lines[i].Start, lines[i].Length);
    double y = y0 + i * lh;
    bool last = i + 1 == shown;
    // A line gets an ellipsis for either of two reasons: it is too wide itself, or it is the last
    // one shown and more text follows that was dropped. In the second case the ellipsis has to be
    // added even though the line fits.
    if (trims && (m.Width(line, look.style) > box.Width + 0.01 || (last && cutLines)))
      line = Ellipsize(line, look.style, box.Width, look.trimming == TextTrimming::WordEllipsis);
    // Measured again after trimming, because centring and right alignment must use the width of
    // the text that is really drawn.
    double w = m.Width(line, look.style);
    double x = box.X;
    if (look.alignment == TextAlignment::Center) x += (box.Width - w) / 2;
    if (look.alignment == TextAlignment::Right) x += box.Width - w;
    if (AllPrivateUse(line)) {
      // A line that holds nothing but icon glyphs goes to the icon font, in cells as high as the
      // font size and centred in the line's height. It uses the base colour, as the spans are
      // applied in the pango path below.
      DrawIcons(cr, line, look.style.Size, x, y + (lh - look.style.Size) / 2, base);
      continue;
    }
    PangoLayout* layout = pango_layout_new(SharedContext());
    pango_layout_set_font_description(layout, font);
    pango_layout_set_auto_dir(layout, FALSE);
    std::string utf8 = to_utf8(line);
    pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
    // Inline looks, clipped to this line (indices into the line's UTF-8).
    if (!look.spans.empty()) {
      PangoAttrList* attrs = pango_attr_list_new();
      // The end follows the line as it is drawn, so after trimming it lies just past the ellipsis,
      // and a span that ran on beyond the cut also colours the ellipsis.
      size_t lineStart = lines[i].Start, lineEnd = lineStart + std::min(line.size(), lines[i].Length);
      auto byteAt = [&](size_t wideIndex) {
        // Pango counts attribute positions in UTF-8 bytes, so the characters before the index are
        // encoded and their bytes counted. With a line that starts at 10 and reads "né b", index
        // 12 covers "né" and gives 3, not 2.
        return static_cast<guint>(to_utf8(line.substr(0, wideIndex - lineStart)).size());
      };
      for (auto& s : look.spans) {
        size_t a = std::max(s.start, lineStart), b = std::min(s.end, lineEnd);
        if (a >= b) continue;
        guint ba = byteAt(a), bb = byteAt(b);
        auto add = [&](PangoAttribute* attr) {
          attr->start_index = ba;
          attr->end_index = bb;
          // The list takes ownership of the attribute, so it is not freed here. The indices have
          // to be set before the insertion, because the list keeps its entries ordered by start.
          pango_attr_list_insert(attrs, attr);
        };
        if (s.color) {
          // Pango's channels have 16 bits, and 257 maps the 8-bit range onto them exactly: 255 *
          // 257 = 65535. Alpha is an attribute of its own, so both are needed to show a
          // translucent colour.
          add(pango_attr_foreground_new(s.color->R * 257, s.color->G * 257, s.color->B * 257));
          add(pango_attr_foreground_alpha_new(static_cast<guint16>(s.color->A * 257)));
        }
        if (s.weight) add(pango_attr_weight_new(static_cast<PangoWeight>(s.weight->Weight)));
        if (s.underline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      }
      pango_layout_set_attributes(layout, attrs);
      pango_attr_list_unref(attrs);
    }
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    double textH = static_cast<double>(logical.height) / PANGO_SCALE;
    cairo_set_source_rgba(cr, base.r, base.g, base.b, base.a);
    // The layout's own height may differ from the line height used in layout, so the text is
    // centred within its line, half the difference above and half below.
    cairo_move_to(cr, x, y + (lh - textH) / 2);
    pango_cairo_update_context(cr, SharedContext());
    pango_layout_context_changed(layout);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  pango_font_description_free(font);
  cairo_restore(cr);
}

// ---- images ----------------------------------------------------------------------

std::string LocalPath(const std::wstring& uri) {
  // Gives an empty string for whatever is not a local file, and also for a file URI that GLib
  // cannot convert; callers take that as nothing to load. A file URI goes through GLib so that its
  // percent escapes are decoded, while a path that begins with a slash is used as it stands.
  std::string u = to_utf8(uri);
  if (u.rfind("file://", 0) == 0) {
    gchar* p = g_filename_from_uri(u.c_str(), nullptr, nullptr);
    std::string out = p ? p : "";
    g_free(p);
    return out;
  }
  if (!u.empty() && u[0] == '/') return u;
  return {};  // web addresses are not fetched here
}

// A raster image as a cairo surface (premultiplied), or null.
cairo_surface_t* LoadBitmap(const BitmapImage& img) {
  GdkPixbuf* pb = nullptr;
  // Bytes in memory win over the URI: when there are any, the URI is not tried, even if they fail
  // to decode. The caller owns the surface that is returned and destroys it. No result is kept, so
  // each call decodes the image again.
  if (!img.Bytes.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, img.Bytes.data(), img.Bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pb = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the pixbuf it hands out, so a reference has to be taken before the loader
      // is released below. The pixbuf from the file branch already belongs to us, and so one unref
      // at the end serves both.
      if (pb) g_object_ref(pb);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  } else if (auto path = LocalPath(img.UriSource()); !path.empty()) {
    pb = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  }
  if (!pb) return nullptr;
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  int n = gdk_pixbuf_get_n_channels(pb), rs = gdk_pixbuf_get_rowstride(pb);
  bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const guchar* src = gdk_pixbuf_read_pixels(pb);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_flush(s);
  unsigned char* dst = cairo_image_surface_get_data(s);
  int ds = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows are found by the stride, which may include padding, and pixels by the channel count,
      // 3 or 4, so the source must not be read as one tightly packed block.
      const guchar* p = src + y * rs + x * n;
      uint32_t a = alpha ? p[3] : 255;
      // ARGB32 is a 32-bit word in the machine's byte order with premultiplied channels, hence the
      // word is composed and copied whole. A channel of 200 with alpha 128 becomes 200 * 128 / 255
      // = 100.
      uint32_t px = (a << 24) | ((p[0] * a / 255) << 16) | ((p[1] * a / 255) << 8) | (p[2] * a / 255);
      std::memcpy(dst + y * ds + x * 4, &px, 4);
    }
  }
  // Cairo has to be told that the pixels were written behind its back; the flush before the loop
  // is the other half of that contract.
  cairo_surface_mark_dirty(s);
  g_object_unref(pb);
  return s;
}

// Where an image of natural size `n` goes in `box` by its stretch.
Rect Fit(Size n, Rect box, Stretch stretch) {
  if (n.Width <= 0 || n.Height <= 0) return box;
  // For an image of 400 by 200 in a box of 100 by 100 the factors are 0.25 and 0.5. Uniform takes
  // the smaller and gives 100 by 50, 25 down from the top. UniformToFill takes the larger and
  // gives 200 by 100, starting 50 left of the box, so the caller must clip to the box.
  double sx = box.Width / n.Width, sy = box.Height / n.Height;
  double s = 1;
  switch (stretch) {
    case Stretch::Fill:
      return box;
    case Stretch::None:
      s = 1;
      break;
    case Stretch::Uniform:
      s = std::min(sx, sy);
      break;
    case Stretch::UniformToFill:
      s = std::max(sx, sy);
      break;
  }
  double w = n.Width * s, h = n.Height * s;
  return {box.X + (box.Width - w) / 2, box.Y + (box.Height - h) / 2, w, h};
}

void DrawImageSource(cairo_t* cr, const Ref<ImageSource>& src, Rect box, Stretch stretch) {
  if (!src || box.Width <= 0 || box.Height <= 0) return;
  cairo_save(cr);
  ClipRect(cr, box);
  if (auto bmp = as<BitmapImage>(src)) {
    if (cairo_surface_t* s = LoadBitmap(*bmp)) {
      Size n{static_cast<double>(cairo_image_surface_get_width(s)),
             static_cast<double>(cairo_image_surface_get_height(s))};
      Rect r = Fit(n, box, stretch);
      cairo_translate(cr, r.X, r.Y);
      // After the translation and scale, one unit is one image pixel, so the surface can be set at
      // the origin and filled by its natural size. The division needs a size above 0, and the
      // translation must come first or its offsets would be scaled too.
      cairo_scale(cr, r.Width / n.Width, r.Height / n.Height);
      cairo_set_source_surface(cr, s, 0, 0);
      // Edge pixels repeat outward, so a scaled image keeps solid edges.
      cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
      cairo_rectangle(cr, 0, 0, n.Width, n.Height);
      cairo_fill(cr);
      cairo_surface_destroy(s);
    }
  } else if (auto svg = as<SvgImageSource>(src)) {
    auto path = LocalPath(svg->UriSource());
    RsvgHandle* h = path.empty() ? nullptr : rsvg_handle_new_from_file(path.c_str(), nullptr);
    if (h) {
      double w = 0, hgt = 0;
      // A drawing without a pixel size of its own is taken as a square with the box's shorter
      // side: 40 by 40 in a box of 60 by 40. The stretch is then applied to that square as to any
      // other image.
      if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hgt)) w = hgt = std::min(box.Width, box.Height);
      Rect r = Fit({w, hgt}, box, stretch);
      RsvgRectangle viewport{r.X, r.Y, r.Width, r.Height};
      rsvg_handle_render_document(h, cr, &viewport, nullptr);
      g_object_unref(h);
    }
  }
  cairo_restore(cr);
}

// ---- the tree -------------------------------------------------------------------

class Painter {
 public:
  Painter(cairo_t* cr, const RenderOptions& o) : cr_(cr), options_(o) {}

  void Element(const Ref<UIElement>& e) {
    // A hidden or fully transparent element is skipped together with its whole subtree.
    if (!e || !e->IsVisible() || e->Opacity() <= 0) return;
    Rect slot = e->LayoutSlot();
    Size size = SizeOf(e);
    cairo_save(cr_);
    // From here on the element draws in its own coordinates with its top left corner at 0, 0.
    // Slots are relative to the parent, so the nested translations add up to the position in the
    // root.
    cairo_translate(cr_, slot.X, slot.Y);
    bool group = e->Opacity() < 1;
    // With partial opacity, the element and its children are painted into a separate layer that is
    // blended once. Applying the opacity to each piece instead would let the background show
    // through the text and overlapping children show through each other.
    if (group) cairo_push_group(cr_);
    Rect box{0, 0, size.Width, size.Height};
    bool drawChildren = Self(e, box);
    if (drawChildren) {
      auto kids = e->Children_();
      if (!kids.empty()) {
        // Children are cut to their parent (inside a rounded border, to its
        // inner outline).
        cairo_save(cr_);
        // This clip covers the children alone. It has its own save and restore, so After and later
        // siblings are not cut by the inner outline of a rounded border.
        ClipFor(e, box);
        for (auto& c : kids) Element(c);
        cairo_restore(cr_);
      }
      After(e, box);
    }
    if (group) {
      cairo_pop_group_to_source(cr_);
      cairo_paint_with_alpha(cr_, e->Opacity());
    }
    cairo_restore(cr_);
  }

  // The dialog, flyouts and tooltip of a root, over its content.
  void Overlays(const Ref<XamlRoot>& root) {
    Size rs = root->Size();
    // Painting order is stacking order: flyouts in the order the root lists them, then the
    // tooltip, then the dialog with its smoke layer, which therefore dims the content, the flyouts
    // and the tooltip alike.
    for (auto& f : root->OpenFlyouts()) {
      auto p = f->Presenter();
      if (!p) continue;
      auto fe = as<FrameworkElement>(p);
      bool menu = as<MenuFlyout>(f) != nullptr;
      Rect frame = f->FrameRect();
      Ref<Brush> bg =
          fe ? fe->FindBrush(menu ? L"MenuFlyoutPresenterBackground" : L"FlyoutPresenterBackground") : nullptr;
      Ref<Brush> line =
          fe ? fe->FindBrush(menu ? L"MenuFlyoutPresenterBorderBrush" : L"FlyoutBorderThemeBrush") : nullptr;
      Shadow(frame, kOverlayRadius);
      DrawChrome(cr_, frame, bg, line, ThicknessUniform(1), CornerRadiusUniform(kOverlayRadius));
      cairo_save(cr_);
      RoundedRect(cr_, frame, CornerRadiusUniform(kOverlayRadius));
      cairo_clip(cr_);
      // The presenter is placed by its own layout slot and nothing is translated to the frame
      // here, so that slot has to be in the root's coordinates. The rounded clip keeps the items'
      // backgrounds inside the frame's corners.
      Element(p);
      cairo_restore(cr_);
    }
    if (auto owner = root->ToolTipOwner()) ToolTip(owner, rs);
    if (auto d = root->OpenDialog()) {
      cairo_save(cr_);
      if (SetBrush(cr_, d->FindBrush(L"SmokeFillColorDefaultBrush"), {0, 0, rs.Width, rs.Height})) {
        cairo_rectangle(cr_, 0, 0, rs.Width, rs.Height);
        cairo_fill(cr_);
      }
      cairo_restore(cr_);
      Element(d);
    }
  }

 private:
  // The actual size of a framework element can differ from the slot it was given, for instance
  // when it is aligned within it; other elements fill their slot.
  static Size SizeOf(const Ref<UIElement>& e) {
    if (auto fe = as<FrameworkElement>(e)) return {fe->ActualWidth(), fe->ActualHeight()};
    return {e->LayoutSlot().Width, e->LayoutSlot().Height};
  }

  VisualState StateOf(const Control& c) const {
    // The options may prescribe a state for a control, keyed by its address, so that a picture can
    // show it hovered or pressed without any input. Controls without an entry show the state they
    // are in.
    auto it = options_.States.find(&c);
    if (it != options_.States.end()) return it->second;
    return c.CurrentState();
  }

  // A state brush, falling back to the rest state's, then to `fallback`.
  Ref<Brush> State(const Control& c, const std::wstring& part, VisualState s, const std::wstring& fallback = {}) const {
    if (auto b = c.StateBrush(part, s)) return b;
    if (s != VisualState::Normal)
      if (auto b = c.StateBrush(part, VisualState::Normal)) return b;
    return fallback.empty() ? nullptr : c.FindBrush(fallback);
  }
  // A keyed brush of a state ("<key><state>"), else the key's rest value.
  static Ref<Brush> Keyed(const FrameworkElement& e, const std::wstring& key, VisualState s) {
    if (auto b = e.FindBrush(key + VisualStateSuffix(s))) return b;
    return e.FindBrush(key);
  }

  // The colour text takes when nothing sets one: the foreground of the nearest
  // control up the tree in its state, else the platform's primary text colour.
  Color InheritedForeground(const UIElement& e) const {
    // The walk starts at the parent, so a control's own foreground is not found here for the
    // control itself. A control that yields no plain colour is passed over and the search goes on
    // above it.
    for (auto p = e.Parent(); p; p = p->Parent()) {
      if (auto c = as<Control>(p)) {
        if (as<ContentDialog>(p)) return ColorOf(c->FindBrush(L"ContentDialogForeground"), e);
        auto st = StateOf(*c);
        auto part = std::wstring(L"Foreground");
        Ref<Brush> b;
        // A checked toggle button takes the same key that ButtonSelf uses, so text in an element
        // placed as its content matches boxed text. Check boxes and radio buttons are left out
        // because their label lies beside the glyph, not on a checked background.
        if (auto t = as<ToggleButton>(p); t && t->IsChecked() == true && !as<CheckBox>(p) && !as<RadioButton>(p))
          b = Keyed(*c, L"ToggleButtonForegroundChecked", st);
        if (!b) b = State(*c, part, st);
        if (auto col = BrushColor(b)) return Multiply(*col, b->Opacity());
      }
    }
    return PrimaryText(e);
  }
  static Color Multiply(Color c, double opacity) {
    // Only alpha changes, as Color is not premultiplied: A = 200 at opacity 0.5 becomes 100. The
    // clamp keeps an opacity above 1 from overflowing the byte.
    c.A = static_cast<uint8_t>(std::lround(c.A * std::clamp(opacity, 0.0, 1.0)));
    return c;
  }
  static Color PrimaryText(const UIElement& e) {
    Ref<Brush> b;
    // The element's own resources come first, so a theme set on part of the tree applies there;
    // then the application's theme, and black if neither gives a colour.
    if (auto fe = dynamic_cast<const FrameworkElement*>(&e)) b = fe->FindBrush(L"TextFillColorPrimaryBrush");
    if (!b) b = PlatformThemeBrush(L"TextFillColorPrimaryBrush", ApplicationActualTheme());
    return BrushColor(b).value_or(Colors::Black);
  }
  Color ColorOf(const Ref<Brush>& b, const UIElement& e) const {
    if (auto c = BrushColor(b)) return Multiply(*c, b->Opacity());
    // Text is drawn in a single colour, so a gradient brush is represented by its first stop.
    // Without any usable brush the colour comes from the controls above the element.
    if (auto g = as<GradientBrush>(b); g && !g->GradientStops().empty()) return g->GradientStops().front().Color;
    return InheritedForeground(e);
  }

  void ClipFor(const Ref<UIElement>& e, Rect box) {
    CornerRadius r{};
    Thickness t{};
    if (auto b = as<Border>(e)) {
      r = b->CornerRadius();
      t = b->BorderThickness();
    } else if (auto p = as<Panel>(e)) {
      r = p->CornerRadius();
      t = p->BorderThickness();
    }
    // The rectangular clip is preferred where no corner is rounded, as it is much cheaper. Note
    // that it cuts at the outer box, while the rounded one cuts inside the border.
    if (IsZero(r)) {
      ClipRect(cr_, box);
    } else {
      RoundedRect(cr_, Deflate(box, t), Shrink(r, t));
      cairo_clip(cr_);
    }
  }

  void Shadow(Rect frame, double radius) {
    for (int i = 1; i <= 3; ++i) {
      // Three translucent layers stand in for a blurred shadow. Each is larger by one unit on
      // every side and all are shifted 2 down, so the frame at 10, 10 of 100 by 50 ends with a
      // layer at 7, 9 of 106 by 56. Where all three overlap, the black adds up to about 0.13. Call
      // this before the frame is drawn, since it also darkens the area under it.
      cairo_set_source_rgba(cr_, 0, 0, 0, 0.045);
      RoundedRect(cr_, {frame.X - i, frame.Y - i + 2, frame.Width + 2 * i, frame.Height + 2 * i},
                  CornerRadiusUniform(radius + i));
      cairo_fill(cr_);
    }
  }

  // Draws what the element itself shows; false when its children are not to
  // be drawn by the walk (it drew them itself).
  bool Self(const Ref<UIElement>& e, Rect box) {
    // The first matching type wins, so derived types have to be tested before their bases. A
    // ContentDialog is also a ContentControl, and a check box or radio button must be caught
    // before the ButtonBase test or it would be painted as a plain button. A new element type goes
    // above the most general type it derives from.
    if (auto d = as<ContentDialog>(e)) return Dialog(*d, box);
    if (auto p = as<Panel>(e)) {
      DrawChrome(cr_, box, p->Background(), p->BorderBrush(), p->BorderThickness(), p->CornerRadius());
      return true;
    }
    if (auto b = as<Border>(e)) {
      DrawChrome(cr_, box, b->Background(), b->BorderBrush(), b->BorderThickness(), b->CornerRadius());
      return true;
    }
    if (auto t = as<TextBlock>(e)) return TextBlockSelf(*t, box);
    if (auto i = as<FontIcon>(e)) return Icon(*i, box);
    if (auto r = as<Rectangle>(e)) return ShapeSelf(*r, box, false, r->RadiusX);
    if (auto el = as<Ellipse>(e)) return ShapeSelf(*el, box, true, 0);
    if (auto img = as<Image>(e)) {
      DrawImageSource(cr_, img->Source(), box, img->Stretch());
      return true;
    }
    if (auto c = as<CheckBox>(e)) return CheckBoxSelf(*c, box);
    if (auto r = as<RadioButton>(e)) return RadioSelf(*r, box);
    if (auto s = as<ToggleSwitch>(e)) return SwitchSelf(*s, box);
    if (auto c = as<ComboBox>(e)) return ComboSelf(*c, box);
    if (auto t = as<TextControl>(e)) return FieldSelf(*t, box);
    if (auto p = as<PersonPicture>(e)) return PersonSelf(*p, box);
    if (auto r = as<ProgressRing>(e)) return RingSelf(*r, box);
    if (auto b = as<ProgressBar>(e)) return BarSelf(*b, box);
    if (auto m = as<MenuFlyoutItem>(e)) return MenuItemSelf(*m, box);
    if (auto s = as<MenuFlyoutSeparator>(e)) {
      if (SetBrush(cr_, s->FindBrush(L"MenuFlyoutSeparatorBackground"), box)) {
        cairo_rectangle(cr_, box.X, box.Y + std::floor(box.Height / 2), box.Width, 1);
        cairo_fill(cr_);
      }
      return true;
    }
    if (as<ScrollViewer>(e)) return true;  // clipped by the walk; the bar comes after
    if (auto b = as<ButtonBase>(e)) return ButtonSelf(*b, box);
    if (auto c = as<ContentControl>(e)) return ContentSelf(*c, box, State(*c, L"Foreground", StateOf(*c)));
    if (auto c = as<Control>(e)) {
      DrawChrome(cr_, box, c->Background(), c->BorderBrush(), c->BorderThickness(), c->CornerRadius());
      return true;
    }
    return true;
  }

  void After(const Ref<UIElement>& e, Rect box) {
    auto sv = as<ScrollViewer>(e);
    if (!sv || sv->VerticalScrollBarVisibility() == ScrollBarVisibility::Disabled ||
        sv->VerticalScrollBarVisibility() == ScrollBarVisibility::Hidden || sv->ScrollableHeight() <= 0.5)
      return;
    // The resting scroll bar: a thin thumb at the right edge.
    double extent = sv->ExtentHeight(), view = box.Height;
    // The thumb's share of the track is the share of the content in view, but at least 24 so it
    // stays visible. With a view of 200 and an extent of 800 it is 50 high; at offset 300 of 600
    // scrollable it starts at 150 * 0.5 = 75. ScrollableHeight is above 0.5 here, so the division
    // is sound.
    double thumb = std::max(24.0, view * view / extent);
    double y = (view - thumb) * (sv->VerticalOffset() / sv->ScrollableHeight());
    if (SetBrush(cr_, sv->FindBrush(L"ScrollBarThumbFill"), box)) {
      RoundedRect(cr_, {box.Width - 5, y + 2, 2, std::max(0.0, thumb - 4)}, CornerRadiusUniform(1));
      cairo_fill(cr_);
    }
  }

  bool TextBlockSelf(const TextBlock& t, Rect box) {
    TextLook look;
    look.style = {t.FontFamily(), t.FontSize(), t.FontWeight()};
    look.color = ColorOf(t.Foreground(), t);
    look.wrapping = t.TextWrapping();
    look.trimming = t.TextTrimming();
    look.alignment = t.TextAlignment();
    look.maxLines = t.MaxLines();
    std::wstring text;
    // The text and its spans are built together in one pass, so the span indices match this string
    // exactly; changing the text between here and DrawText would shift every look after the
    // change.
    CollectSpans(t, t.Inlines(), {}, {}, false, text, look.spans);
    DrawText(cr_, text, look, Deflate(box, t.Padding()));
    return true;
  }
  void CollectSpans(const TextBlock& t, const std::vector<Ref<Inline>>& inlines, std::optional<Color> color,
                    std::optional<FontWeight> weight, bool underline, std::wstring& text,
                    std::vector<StyledRun>& spans) {
    for (auto& i : inlines) {
      std::optional<Color> c = color;
      // An inline's own colour and weight replace those handed down from the element around it;
      // what it leaves unset is inherited.
      if (auto col = BrushColor(i->Foreground())) c = Multiply(*col, i->Foreground()->Opacity());
      std::optional<FontWeight> w = i->FontWeight_ ? i->FontWeight_ : weight;
      if (auto h = as<Hyperlink>(i)) {
        // The link colour applies only when neither the link nor what surrounds it sets one. The
        // underline, in contrast, is decided by each link for itself and passed on to its inlines.
        if (!c) c = BrushColor(t.FindBrush(L"HyperlinkForeground"));
        CollectSpans(t, h->Inlines(), c, w, h->UnderlineStyle() == UnderlineStyle::Single, text, spans);
        continue;
      }
      size_t start = text.size();
      text += i->PlainText();
      // Plain stretches get no span and take the block's look. For "See " followed by the link
      // "docs", the text grows to 4 and then 8 characters and the link's span is 4 to 8.
      if (c || w || underline) spans.push_back({start, text.size(), c, w, underline});
    }
  }

  bool Icon(const FontIcon& i, Rect box) {
    Color c = ColorOf(i.Foreground(), i);
    std::wstring g = i.Glyph();
    double s = i.FontSize();
    if (g.empty()) return true;
    if (AllPrivateUse(g) || i.FontFamily() == L"Segoe Fluent Icons" || i.FontFamily() == L"Segoe MDL2 Assets") {
      // The platform's icon font is not here: the free one draws the glyph.
      cairo_save(cr_);
      ClipRect(cr_, box);
      // One glyph is drawn, the first character, in a square cell of the font size centred in the
      // box. The clip is needed here because DrawIcons, unlike DrawText, does not clip by itself.
      DrawIcons(cr_, g.substr(0, 1), s, box.X + (box.Width - s) / 2, box.Y + (box.Height - s) / 2, ToRgba(c));
      cairo_restore(cr_);
      return true;
    }
    TextLook look;
    look.style = {i.FontFamily(), s, FontWeights::Normal};
    look.color = c;
    look.alignment = TextAlignment::Center;
    look.vertical = VerticalAlignment::Center;
    DrawText(cr_, g, look, box);
    return true;
  }

  bool ShapeSelf(const Shape& s, Rect box, bool ellipse, double radius) {
    auto path = [&](Rect r) {
      if (ellipse) {
        cairo_save(cr_);
        cairo_translate(cr_, r.X + r.Width / 2, r.Y + r.Height / 2);
        // A unit circle is scaled to the ellipse, and the transformation is restored before any
        // stroke, so the line keeps an even thickness. The lower limit of 0.001 matters because a
        // scale of 0 would put the cairo context into an error state and end all further drawing.
        cairo_scale(cr_, std::max(0.001, r.Width / 2), std::max(0.001, r.Height / 2));
        cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr_);
      } else {
        RoundedRect(cr_, r, CornerRadiusUniform(radius));
      }
    };
    if (box.Width <= 0 || box.Height <= 0) return true;
    if (SetBrush(cr_, s.Fill(), box)) {
      path(box);
      cairo_fill(cr_);
    }
    double t = s.StrokeThickness();
    if (t > 0 && SetBrush(cr_, s.Stroke(), box)) {
      // A stroke lies half on each side of its path, so the path moves in by half the thickness.
      // For a box 40 wide and a stroke of 4, the path runs from 2 to 38 and the ink from 0 to 40.
      path({box.X + t / 2, box.Y + t / 2, std::max(0.0, box.Width - t), std::max(0.0, box.Height - t)});
      cairo_set_line_width(cr_, t);
      // Dash lengths are in units of the stroke's thickness, as on the platform.
      std::vector<double> dashes;
      for (double d : s.StrokeDashArray()) dashes.push_back(d * t);
      if (!dashes.empty()) cairo_set_dash(cr_, dashes.data(), static_cast<int>(dashes.size()), 0);
      cairo_stroke(cr_);
      // The dash pattern belongs to the context and would otherwise apply to whatever is stroked
      // next before a restore. In the loop above, dashes of 2 and 1 with a thickness of 3 become 6
      // and 3.
      cairo_set_dash(cr_, nullptr, 0, 0);
    }
    return true;
  }

  static CornerRadius RadiusOr(const Control& c, double fallback) {
    // A radius of zero at all four corners counts as unset, so the fallback also applies to a
    // control whose radius was set to 0 explicitly.
    return IsZero(c.CornerRadius()) ? CornerRadiusUniform(fallback) : c.CornerRadius();
  }

  // A content control's boxed text (or its element, drawn by the walk) in its
  // content box by its content alignment.
  bool ContentSelf(const ContentControl& c, Rect box, const Ref<Brush>& foreground) {
    if (as<UIElement>(c.Content()) || !c.Content()) return true;
    TextLook look;
    look.style = {c.FontFamily(), c.FontSize(), c.FontWeight()};
    look.color = ColorOf(foreground, c);
    // The border is taken off before the padding, so the text keeps its distance from the inner
    // edge of the border whatever its thickness.
    Rect inner = Deflate(Deflate(box, c.BorderThickness()), c.Padding());
    switch (c.HorizontalContentAlignment()) {
      case HorizontalAlignment::Center:
        look.alignment = TextAlignment::Center;
        break;
      case HorizontalAlignment::Right:
        look.alignment = TextAlignment::Right;
        break;
      default:
        break;
    }
    look.vertical = c.VerticalContentAlignment() == VerticalAlignment::Stretch ? VerticalAlignment::Center
                                                                               : c.VerticalContentAlignment();
    // A boxed text is shown by a text element as wide as the room at most:
    // one wider than the room starts at its left and is cut at its right,
    // as on the platform, not centred and cut at both ends.
    const std::wstring text = ContentToText(c.Content());
    if (FontTextMeasurer().Width(text, look.style) > inner.Width + 0.01) look.alignment = TextAlignment::Left;
    DrawText(cr_, text, look, inner);
    return true;
  }

  bool ButtonSelf(const ButtonBase& b, Rect box) {
    VisualState st = StateOf(b);
    Ref<Brush> bg, fg, line;
    auto t = dynamic_cast<const ToggleButton*>(&b);
    if (t && t->IsChecked() == true) {
      // A null IsChecked does not count as checked, so such a button takes the ordinary brushes.
      // If the theme lacks a checked brush, the tests below fill the gap with the brush for the
      // current state.
      bg = Keyed(b, L"ToggleButtonBackgroundChecked", st);
      fg = Keyed(b, L"ToggleButtonForegroundChecked", st);
    }
    if (!bg) bg = State(b, L"Background", st);
    if (!fg) fg = State(b, L"Foreground", st);
    line = State(b, L"BorderBrush", st);
    DrawChrome(cr_, box, bg, line, b.BorderThickness(), RadiusOr(b, kControlRadius));
    if (dynamic_cast<const SplitButton*>(&b)) SplitPart(box, line, fg);
    return ContentSelf(b, box, fg);
  }

  // The drop-down part of a split button: a divider and a chevron.
  void SplitPart(Rect box, const Ref<Brush>& line, const Ref<Brush>& fg) {
    const double x = box.X + box.Width - SplitButton::kDropDownWidth;
    if (SetBrush(cr_, line, box)) {
      cairo_set_line_width(cr_, 1);
      // Centred on half a unit, a line one unit wide covers a single column of pixels at scale 1
      // instead of blurring over two.
      cairo_move_to(cr_, x + 0.5, box.Y + 6);
      cairo_line_to(cr_, x + 0.5, box.Y + box.Height - 6);
      cairo_stroke(cr_);
    }
    if (SetBrush(cr_, fg, box)) {
      const double cx = x + SplitButton::kDropDownWidth / 2, cy = box.Y + box.Height / 2;
      cairo_set_line_width(cr_, 1.4);
      cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
      cairo_move_to(cr_, cx - 4, cy - 2);
      cairo_line_to(cr_, cx, cy + 2);
      cairo_line_to(cr_, cx + 4, cy - 2);
      cairo_stroke(cr_);
    }
  }

  // The label of a check box or radio button: its content right of the glyph.
  void ChoiceLabel(const ContentControl& c, Rect box, VisualState st) {
    if (as<UIElement>(c.Content()) || !c.Content()) return;
    TextLook look;
    look.style = {c.FontFamily(), c.FontSize(), c.FontWeight()};
    look.color = ColorOf(State(c, L"Foreground", st, L"TextFillColorPrimaryBrush"), c);
    look.vertical = VerticalAlignment::Center;
    DrawText(cr_, ContentToText(c.Content()), look,
             Deflate({box.X + 28, box.Y, box.Width - 28, box.Height}, c.Padding()));
  }

  bool CheckBoxSelf(const CheckBox& c, Rect box) {
    VisualState st = StateOf(c);
    Rect glyph{box.X + c.Padding().Left, box.Y + (box.Height - 20) / 2, 20, 20};
    DrawChrome(cr_, glyph, c.CheckFill(st), c.CheckStroke(st), ThicknessUniform(1), CornerRadiusUniform(4));
    Ref<Brush> mark = Keyed(c, L"CheckBoxCheckGlyphForegroundChecked", st);
    // IsChecked has three states. Comparing it with false lets both true and null through: true
    // draws the tick and null, the undetermined state, the dash.
    if (c.IsChecked() != false && SetBrush(cr_, mark, glyph)) {
      cairo_set_line_width(cr_, 1.6);
      cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
      cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
      if (c.IsChecked() == true) {
        cairo_move_to(cr_, glyph.X + 5.5, glyph.Y + 10.5);
        cairo_line_to(cr_, glyph.X + 8.5, glyph.Y + 13.5);
        cairo_line_to(cr_, glyph.X + 14.5, glyph.Y + 7);
      } else {
        cairo_move_to(cr_, glyph.X + 6, glyph.Y + 10);
        cairo_line_to(cr_, glyph.X + 14, glyph.Y + 10);
      }
      cairo_stroke(cr_);
    }
    ChoiceLabel(c, box, st);
    return true;
  }

  bool RadioSelf(const RadioButton& r, Rect box) {
    VisualState st = StateOf(r);
    double cx = box.X + r.Padding().Left + 10, cy = box.Y + box.Height / 2;
    if (SetBrush(cr_, r.OuterEllipseFill(st), box)) {
      cairo_arc(cr_, cx, cy, 10, 0, 2 * M_PI);
      cairo_fill(cr_);
    }
    if (SetBrush(cr_, r.OuterEllipseStroke(st), box)) {
      cairo_set_line_width(cr_, 1);
      // With a line of 1, a radius of 9.5 puts the ring's outer edge at 10, flush with the filled
      // circle.
      cairo_arc(cr_, cx, cy, 9.5, 0, 2 * M_PI);
      cairo_stroke(cr_);
    }
    if (r.IsChecked() == true && SetBrush(cr_, Keyed(r, L"RadioButtonCheckGlyphFill", st), box)) {
      cairo_arc(cr_, cx, cy, 4, 0, 2 * M_PI);
      cairo_fill(cr_);
    }
    ChoiceLabel(r, box, st);
    return true;
  }

  bool SwitchSelf(const ToggleSwitch& s, Rect box) {
    VisualState st = StateOf(s);
    if (std::wstring header = ContentToText(s.Header()); !header.empty()) {
      TextLook look;
      look.style = {s.FontFamily(), s.FontSize(), s.FontWeight()};
      look.color = ColorOf(Keyed(s, L"ToggleSwitchHeaderForeground", st), s);
      DrawText(cr_, header, look, {box.X, box.Y, box.Width, ToggleSwitch::kHeaderHeight});
      const double below = ToggleSwitch::kHeaderHeight + ToggleSwitch::kHeaderGap;
      // With a header, the box is cut down to what lies below it, so that the track, the knob and
      // the label are centred in the remaining height and not in the whole control.
      box = {box.X, box.Y + below, box.Width, std::max(0.0, box.Height - below)};
    }
    Rect track{box.X, box.Y + (box.Height - 20) / 2, 40, 20};
    Ref<Brush> stroke = s.IsOn() ? nullptr : Keyed(s, L"ToggleSwitchStrokeOff", st);
    DrawChrome(cr_, track, s.Fill(st), stroke, ThicknessUniform(1), CornerRadiusUniform(10));
    Ref<Brush> knob = Keyed(s, s.IsOn() ? L"ToggleSwitchKnobFillOn" : L"ToggleSwitchKnobFillOff", st);
    if (SetBrush(cr_, knob, track)) {
      // The knob's centre is 10 from the end of the 40-wide track, at 10 when off and 30 when on.
      // With a radius of 6 inside a track 20 high it leaves 4 on each side.
      cairo_arc(cr_, s.IsOn() ? track.X + 30 : track.X + 10, track.Y + 10, 6, 0, 2 * M_PI);
      cairo_fill(cr_);
    }
    std::wstring label = ContentToText(s.IsOn() ? s.OnContent : s.OffContent);
    // The built-in words stand in only when no content is set at all. Content that is present but
    // has an empty text is respected and leaves the label blank.
    if (label.empty() && !(s.IsOn() ? s.OnContent : s.OffContent)) label = s.IsOn() ? L"On" : L"Off";
    TextLook look;
    look.style = {s.FontFamily(), s.FontSize(), s.FontWeight()};
    look.color = ColorOf(Keyed(s, L"ToggleSwitchContentForeground", st), s);
    look.vertical = VerticalAlignment::Center;
    DrawText(cr_, label, look, {box.X + 52, box.Y, std::max(0.0, box.Width - 52), box.Height});
    return true;
  }

  bool ComboSelf(const ComboBox& c, Rect box) {
    VisualState st = StateOf(c);
    Thickness line = IsZero(c.BorderThickness()) ? ThicknessUniform(1) : c.BorderThickness();
    DrawChrome(cr_, box, State(c, L"Background", st), State(c, L"BorderBrush", st), line, RadiusOr(c, kControlRadius));
    std::wstring text = ContentToText(c.SelectedItem());
    // The placeholder depends on the shown text, not on whether there is a selection, so a
    // selected item without text shows it too.
    bool placeholder = text.empty();
    if (placeholder) text = c.PlaceholderText();
    TextLook look;
    look.style = {c.FontFamily(), c.FontSize(), c.FontWeight()};
    look.color = ColorOf(placeholder ? c.FindBrush(L"ComboBoxPlaceHolderForeground") : State(c, L"Foreground", st), c);
    look.vertical = VerticalAlignment::Center;
    look.trimming = TextTrimming::Clip;
    // The text starts 12 in and its width is 44 less than the box, which leaves 32 free at the
    // right. The chevron's centre lies 18 from that edge and reaches 4.5 to either side, so text
    // cannot run under it.
    DrawText(cr_, text, look, {box.X + 12, box.Y, std::max(0.0, box.Width - 44), box.Height});
    if (SetBrush(cr_, c.FindBrush(L"ComboBoxDropDownGlyphForeground"), box)) {
      double cx = box.X + box.Width - 18, cy = box.Y + box.Height / 2;
      cairo_set_line_width(cr_, 1.2);
      cairo_move_to(cr_, cx - 4.5, cy - 2);
      cairo_line_to(cr_, cx, cy + 2.5);
      cairo_line_to(cr_, cx + 4.5, cy - 2);
      cairo_stroke(cr_);
    }
    return true;
  }

  bool FieldSelf(const TextControl& f, Rect box) {
    VisualState st = StateOf(f);
    Thickness line = IsZero(f.BorderThickness()) ? ThicknessUniform(1) : f.BorderThickness();
    CornerRadius radius = RadiusOr(f, kControlRadius);
    DrawChrome(cr_, box, State(f, L"Background", st), State(f, L"BorderBrush", st), line, radius);
    if (st == VisualState::Focused && SetBrush(cr_, State(f, L"BorderBrush", st), box)) {
      // The focused field's bottom edge is drawn two pixels strong.
      cairo_save(cr_);
      // The strip is clipped to the field's rounded outline, otherwise its square ends would stick
      // out at the two bottom corners.
      RoundedRect(cr_, box, radius);
      cairo_clip(cr_);
      cairo_rectangle(cr_, box.X, box.Y + box.Height - 2, box.Width, 2);
      cairo_fill(cr_);
      cairo_restore(cr_);
    }
    std::wstring text;
    bool wrap = false;
    if (auto t = dynamic_cast<const TextBox*>(&f)) {
      text = t->Text();
      wrap = t->TextWrapping() != TextWrapping::NoWrap;
    } else if (auto p = dynamic_cast<const PasswordBox*>(&f)) {
      // One dot stands for each character of the password, so the characters themselves do not go
      // into the text that is drawn.
      text = std::wstring(p->Password().size(), L'\x25CF');
    }
    bool placeholder = text.empty();
    if (placeholder) text = f.PlaceholderText();
    TextLook look;
    look.style = {f.FontFamily(), f.FontSize(), f.FontWeight()};
    look.color = ColorOf(placeholder ? Keyed(f, L"TextControlPlaceholderForeground", st)
                                     : State(f, L"Foreground", st, L"TextFillColorPrimaryBrush"),
                         f);
    look.wrapping = wrap ? TextWrapping::Wrap : TextWrapping::NoWrap;
    look.vertical = wrap ? VerticalAlignment::Top : VerticalAlignment::Center;
    DrawText(cr_, text, look, Deflate(Deflate(box, line), f.Padding()));
    return true;
  }

  bool PersonSelf(const PersonPicture& p, Rect box) {
    double d = std::min(box.Width, box.Height);
    double cx = box.X + box.Width / 2, cy = box.Y + box.Height / 2;
    cairo_save(cr_);
    // The clip is set before the background and the picture, so both are cut to the circle.
    // UniformToFill makes a picture that is not square cover it fully, losing what lies outside.
    cairo_arc(cr_, cx, cy, d / 2, 0, 2 * M_PI);
    cairo_clip(cr_);
    if (SetBrush(cr_, p.Background() ? p.Background() : p.FindBrush(L"PersonPictureEllipseFill"), box))
      cairo_paint(cr_);
    if (p.ProfilePicture() && p.ProfilePicture()->State() != ImageSource::LoadState::Failed) {
      DrawImageSource(cr_, p.ProfilePicture(), {cx - d / 2, cy - d / 2, d, d}, Stretch::UniformToFill);
    }
    cairo_restore(cr_);
    if (!p.ProfilePicture()) {
      TextLook look;
      // The initials scale with the circle: a diameter of 40 gives size 16. The lower limit of 6
      // is reached at small diameters, where the text would otherwise vanish.
      look.style = {p.FontFamily(), std::max(6.0, std::round(d * 0.4)), FontWeights::SemiBold};
      look.color = ColorOf(p.Foreground() ? p.Foreground() : p.FindBrush(L"PersonPictureForeground"), p);
      look.alignment = TextAlignment::Center;
      look.vertical = VerticalAlignment::Center;
      DrawText(cr_, p.ShownInitials(), look, {cx - d / 2, cy - d / 2, d, d});
    }
    return true;
  }

  bool RingSelf(const ProgressRing& r, Rect box) {
    if (!r.IsActive()) return true;
    double d = std::min(box.Width, box.Height);
    // The radius used below is reduced by half the stroke, so the ring stays inside the box. For a
    // diameter of 32 the stroke is 4 and the radius 14, which puts the outer edge at 16.
    double stroke = std::max(1.0, d / 8);
    if (!SetBrush(cr_, r.Foreground() ? r.Foreground() : r.FindBrush(L"ProgressRingForeground"), box)) return true;
    // The arc starts at the top and runs clockwise; a value of 25 gives a quarter turn. An
    // indeterminate ring is shown as a fixed quarter, since a single picture has no motion.
    double sweep = r.IsIndeterminate() ? M_PI / 2 : 2 * M_PI * std::clamp(r.Value / 100.0, 0.0, 1.0);
    cairo_set_line_width(cr_, stroke);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
    cairo_arc(cr_, box.X + box.Width / 2, box.Y + box.Height / 2, (d - stroke) / 2, -M_PI / 2, -M_PI / 2 + sweep);
    cairo_stroke(cr_);
    return true;
  }

  bool BarSelf(const ProgressBar& b, Rect box) {
    double cy = box.Y + box.Height / 2;
    if (SetBrush(cr_, b.Background() ? b.Background() : b.FindBrush(L"ProgressBarBackground"), box)) {
      cairo_rectangle(cr_, box.X, cy - 0.5, box.Width, 1);
      cairo_fill(cr_);
    }
    double range = b.Maximum() - b.Minimum();
    // An empty or reversed range counts as no progress and avoids a division by zero. With a range
    // of 0 to 200, a value of 50 fills 0.25 of the width. An indeterminate bar shows a fixed
    // stretch from 10 to 50 percent.
    double from = 0, to = range > 0 ? std::clamp((b.Value() - b.Minimum()) / range, 0.0, 1.0) : 0;
    if (b.IsIndeterminate()) from = 0.1, to = 0.5;
    if (to > from && SetBrush(cr_, b.Foreground() ? b.Foreground() : b.FindBrush(L"ProgressBarForeground"), box)) {
      RoundedRect(cr_, {box.X + from * box.Width, cy - 1.5, (to - from) * box.Width, 3}, CornerRadiusUniform(1.5));
      cairo_fill(cr_);
    }
    return true;
  }

  bool MenuItemSelf(const MenuFlyoutItem& m, Rect box) {
    VisualState st = StateOf(m);
    Rect inner{box.X + 4, box.Y + 2, std::max(0.0, box.Width - 8), std::max(0.0, box.Height - 4)};
    DrawChrome(cr_, inner, State(m, L"Background", st), nullptr, {}, CornerRadiusUniform(kControlRadius));
    TextLook look;
    look.style = {m.FontFamily(), m.FontSize(), m.FontWeight()};
    look.color = ColorOf(State(m, L"Foreground", st, L"TextFillColorPrimaryBrush"), m);
    look.vertical = VerticalAlignment::Center;
    look.trimming = TextTrimming::CharacterEllipsis;
    const double left = m.LabelLeft();
    // These offsets mirror MenuFlyoutItem::MeasureOverride, which asks for the text's width plus
    // LabelLeft plus 12. An item given its desired width thus shows its text untrimmed. LabelLeft
    // is 12, or 12 + 16 + 12 = 40 when the menu has icons.
    DrawText(cr_, m.Text(), look, {box.X + left, box.Y, std::max(0.0, box.Width - left - 12), box.Height});
    return true;  // the walk draws the icon
  }

  bool Dialog(const ContentDialog& d, Rect box) {
    Ref<Brush> bg = d.Background() ? d.Background() : d.FindBrush(L"ContentDialogBackground");
    Ref<Brush> line = d.BorderBrush() ? d.BorderBrush() : d.FindBrush(L"ContentDialogBorderBrush");
    Shadow(box, kOverlayRadius);
    DrawChrome(cr_, box, bg, line, ThicknessUniform(1), CornerRadiusUniform(kOverlayRadius));
    // The command row sits on a band of the window's base colour.
    double commands = box.Height;
    // The band's top is found from the laid-out buttons, 24 above them. If no button is visible,
    // `commands` stays at the box's height and no band is drawn. TemplateButton also synchronises
    // the buttons with the dialog's settings before it returns one.
    for (auto which : {ContentDialogButton::Primary, ContentDialogButton::Secondary, ContentDialogButton::Close})
      if (auto b = d.TemplateButton(which); b && b->IsVisible()) commands = std::min(commands, b->LayoutSlot().Y - 24);
    if (commands < box.Height) {
      cairo_save(cr_);
      // The band is clipped just inside the border of 1, with the radius reduced to 7, so it
      // follows the lower corners and leaves the border visible.
      RoundedRect(cr_, Deflate(box, ThicknessUniform(1)), CornerRadiusUniform(kOverlayRadius - 1));
      cairo_clip(cr_);
      Rect band{box.X, commands, box.Width, box.Height - commands};
      if (SetBrush(cr_, d.FindBrush(L"SolidBackgroundFillColorBaseBrush"), band)) {
        cairo_rectangle(cr_, band.X, band.Y, band.Width, band.Height);
        cairo_fill(cr_);
      }
      if (SetBrush(cr_, d.FindBrush(L"CardStrokeColorDefaultBrush"), band)) {
        cairo_rectangle(cr_, band.X, band.Y, band.Width, 1);
        cairo_fill(cr_);
      }
      cairo_restore(cr_);
    }
    Color fg = ColorOf(d.Foreground() ? d.Foreground() : d.FindBrush(L"ContentDialogForeground"), d);
    double inner = std::max(0.0, box.Width - 48);
    // These positions repeat those in ContentDialog::MeasureOverride and ArrangeOverride: 24 in
    // from the edges, 12 under the title, and 104 = 24 + 24 + 32 + 24 kept below the content. A
    // change there has to be made here as well, or boxed text would no longer sit where room was
    // made for it.
    double y = 24;
    if (d.Title() && !d.TitleElement_()) {
      TextLook look;
      look.style = {L"", 20, FontWeights::SemiBold};
      look.color = fg;
      look.trimming = TextTrimming::CharacterEllipsis;
      double lh = FontTextMeasurer().LineHeight(look.style);
      DrawText(cr_, ContentToText(d.Title()), look, {24, y, inner, lh});
      y += lh + 12;
    } else if (auto t = d.TitleElement_()) {
      // A title that is an element is drawn by the walk as a child; only its height counts here,
      // so that boxed content starts below it.
      y += t->DesiredSize().Height + 12;
    }
    if (d.Content() && !as<UIElement>(d.Content())) {
      TextLook look;
      look.style = {L"", 14, FontWeights::Normal};
      look.color = fg;
      look.wrapping = TextWrapping::Wrap;
      DrawText(cr_, ContentToText(d.Content()), look, {24, y, inner, std::max(0.0, box.Height - y - 104)});
    }
    return true;
  }

  void ToolTip(const Ref<UIElement>& owner, Size root) {
    std::wstring text = ToolTipService::GetToolTipText(owner);
    auto fe = as<FrameworkElement>(owner);
    if (text.empty() || !fe) return;
    TextStyle style{L"", 12, FontWeights::Normal};
    const TextMeasurer& m = FontTextMeasurer();
    auto lines = TextMetrics::WrapRanges(text, style, 320, true);
    double w = 0;
    for (auto& l : lines) w = std::max(w, m.Width(text.substr(l.Start, l.Length), style));
    double h = lines.size() * m.LineHeight(style);
    // The extra 18 and 14 are the insets of 9 and 7 used on both sides when the text is drawn. The
    // width is rounded up so that wrapping again in DrawText breaks the lines where they were
    // measured: 83.2 gives a frame of 102 with 84 inside.
    Size frame{std::ceil(w) + 18, h + 14};
    Point o = owner->OffsetInRoot();
    double x = o.X + (fe->ActualWidth() - frame.Width) / 2;
    double y = o.Y + fe->ActualHeight() + 6;
    // The tip goes 6 below its owner, or 6 above when it would pass the root's bottom edge. The
    // limits that follow keep it in the root, with the lower limit of 0 applied last, so a tip
    // larger than the root starts at its edge and is cut at the far side.
    if (y + frame.Height > root.Height) y = o.Y - 6 - frame.Height;
    x = std::max(0.0, std::min(x, root.Width - frame.Width));
    y = std::max(0.0, std::min(y, root.Height - frame.Height));
    Rect r{x, y, frame.Width, frame.Height};
    Shadow(r, kControlRadius);
    DrawChrome(cr_, r, fe->FindBrush(L"ToolTipBackground"), fe->FindBrush(L"ToolTipBorderBrush"), ThicknessUniform(1),
               CornerRadiusUniform(kControlRadius));
    TextLook look;
    look.style = style;
    look.color = BrushColor(fe->FindBrush(L"ToolTipForeground")).value_or(PrimaryText(*fe));
    look.wrapping = TextWrapping::Wrap;
    DrawText(cr_, text, look, Deflate(r, {9, 7, 9, 7}));
  }

  cairo_t* cr_;
  const RenderOptions& options_;
};

Picture Draw(int32_t w, int32_t h, double scale, const std::function<void(cairo_t*)>& body) {
  // Cairo draws straight into the picture's memory.
  Picture pic;
  pic.Width = std::max(1, w);
  pic.Height = std::max(1, h);
  pic.Stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, pic.Width);
  // Zeroed pixels are fully transparent in this format. The stride comes from cairo, which refuses
  // a stride that does not meet its alignment. The buffer must not be resized while the surface
  // exists, since the surface points into it.
  pic.Pixels.assign(static_cast<size_t>(pic.Stride) * pic.Height, 0);
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(pic.Pixels.data(), CAIRO_FORMAT_ARGB32, pic.Width, pic.Height, pic.Stride);
  cairo_t* cr = cairo_create(s);
  // The body draws in the tree's own units, and this scale turns them into pixels, so text and
  // curves are rendered at full resolution.
  cairo_scale(cr, scale, scale);
  body(cr);
  cairo_destroy(cr);
  // The context goes first, then the surface is flushed and released, so that the drawing is
  // complete in the picture's memory before the picture is handed out.
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  return pic;
}

void PaintPage(cairo_t* cr, const FrameworkElement* themed, Size size) {
  // The page takes the brush from the content's resources, so a theme set on the content colours
  // the page too. A null `themed`, as when there is no content, falls back to the application's
  // theme.
  Ref<Brush> b = themed ? themed->FindBrush(L"ApplicationPageBackgroundThemeBrush")
                        : PlatformThemeBrush(L"ApplicationPageBackgroundThemeBrush", ApplicationActualTheme());
  if (SetBrush(cr, b, {0, 0, size.Width, size.Height})) {
    cairo_rectangle(cr, 0, 0, size.Width, size.Height);
    cairo_fill(cr);
  }
}

}  // namespace

Color Picture::At(int32_t x, int32_t y) const {
  // Positions outside the picture give transparent, so a caller can probe around an edge without
  // testing the bounds first.
  if (x < 0 || y < 0 || x >= Width || y >= Height) return Colors::Transparent;
  uint32_t px;
  std::memcpy(&px, Pixels.data() + static_cast<size_t>(y) * Stride + static_cast<size_t>(x) * 4, 4);
  uint8_t a = px >> 24;
  auto un = [&](uint32_t v) {
    // Stored channels are premultiplied, so they are divided by alpha with rounding: 64 at alpha
    // 128 gives (64 * 255 + 64) / 128 = 128. Alpha 0 holds no colour and must not be divided by,
    // and the limit of 255 covers rounding and channels above their alpha.
    return static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (v * 255 + a / 2) / a));
  };
  return {a, un((px >> 16) & 0xFF), un((px >> 8) & 0xFF), un(px & 0xFF)};
}

const TextMeasurer& FontTextMeasurer() {
  // One instance serves the whole process, so its cache of widths carries over from one picture to
  // the next.
  static const PangoMeasurer m;
  return m;
}

Picture RenderRoot(const Ref<XamlRoot>& root, const RenderOptions& options) {
  // Layout has to run before painting, because the painter reads slots and sizes and computes
  // none. It is given the pango measurer, so the sizes it arrives at suit the fonts that are
  // drawn.
  root->UpdateLayout(FontTextMeasurer());
  // This object stays alive through Draw, as painting calls TextMetrics again to wrap lines and
  // those results have to agree with the measurer used for layout.
  ScopedTextMeasurer scoped(FontTextMeasurer());
  double scale = options.Scale > 0 ? options.Scale : root->RasterizationScale();
  Size size = root->Size();
  // A root of 800 by 600 at scale 1.5 gives a picture of 1200 by 900. A scale of 0 or less in the
  // options means that the root's own is used.
  auto w = static_cast<int32_t>(std::lround(size.Width * scale)),
       h = static_cast<int32_t>(std::lround(size.Height * scale));
  return Draw(w, h, scale, [&](cairo_t* cr) {
    auto content = root->Content();
    PaintPage(cr, as<FrameworkElement>(content).get(), size);
    Painter painter(cr, options);
    painter.Element(content);
    painter.Overlays(root);
  });
}

Picture RenderElement(const Ref<UIElement>& element, Size size, const RenderOptions& options) {
  ScopedTextMeasurer scoped(FontTextMeasurer());
  // The element must not be null. It is laid out for the given size at the origin, which replaces
  // whatever layout it had. Overlays are not painted, as they belong to a root, and without a root
  // the scale defaults to 1.
  element->Measure(size);
  element->Arrange({0, 0, size.Width, size.Height});
  double scale = options.Scale > 0 ? options.Scale : 1.0;
  auto w = static_cast<int32_t>(std::lround(size.Width * scale)),
       h = static_cast<int32_t>(std::lround(size.Height * scale));
  return Draw(w, h, scale, [&](cairo_t* cr) {
    PaintPage(cr, as<FrameworkElement>(element).get(), size);
    Painter painter(cr, options);
    painter.Element(element);
  });
}

bool WritePng(const Picture& picture, const std::string& path, std::string* error) {
  // An empty picture is refused before cairo is given a null or useless buffer. `error` may be
  // null; on success it is left untouched.
  if (picture.Width <= 0 || picture.Height <= 0 || picture.Pixels.empty()) {
    if (error) *error = "the picture is empty";
    return false;
  }
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(const_cast<unsigned char*>(picture.Pixels.data()), CAIRO_FORMAT_ARGB32,
                                          picture.Width, picture.Height, picture.Stride);
  // If the surface could not be created, cairo returns one in an error state, and the write
  // reports that status, so this one check covers both steps.
  cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    if (error) *error = std::string("cannot write ") + path + ": " + cairo_status_to_string(st);
    return false;
  }
  return true;
}

}  // namespace pelora::platform::xaml
