/*
 * Converts between UTF-8, wide text and UTF-16, working for both two-byte and four-byte wchar_t.
 * The text functions replace what is invalid with U+FFFD, while the name functions carry it
 * through as lone surrogates so that a file name can be turned back into its bytes. Both ways of
 * reading UTF-8 share one decoder with a switch. The name functions for the other directions cut
 * the input at lone surrogates and hand the runs between them to the text functions. Nothing is
 * kept between calls.
 */
#include "platform/strings.h"

#include <type_traits>

namespace pelora::platform {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}

void append_utf8(std::string& out, char32_t cp) {
  // Comes first so that the branches below see only valid code points.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 82 AC: 0x2 from the top bits, then 0x02 and 0x2C, each with 0x80 added.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// UTF-8 to wide text; an ill-formed sequence becomes one U+FFFD, or with
// `escape` one lone surrogate U+DC00 + byte for each of its bytes.
std::wstring decode_utf8(std::string_view s, bool escape) {
  std::wstring out;
  // A byte yields at most one unit in either mode, so the output does not outgrow this.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;  // no overlong forms
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // A byte that cannot begin a sequence: a stray continuation byte, C0, C1, or F5 and above.
      // With escape, 0xE9 would become U+DCE9 in the failure branch further down, while 0xFF
      // becomes U+DCFF here.
      out.push_back(static_cast<wchar_t>(escape ? 0xDC00 + b : kReplacement));
      ++i;
      continue;
    }
    // j stops on the first byte that does not fit, and that byte is decoded afresh. For E2 82 41,
    // the first two bytes are the ill-formed part and 41 still comes out as "A".
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      unsigned char c = j < n ? p[j] : 0;
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (j >= n || c < l || c > h) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      // The maximal invalid subpart (the bytes consumed so far) becomes one
      // U+FFFD, or each of its bytes its escape.
      if (escape)
        for (size_t k = i; k < j; ++k) out.push_back(static_cast<wchar_t>(0xDC00 + p[k]));
      else
        out.push_back(static_cast<wchar_t>(kReplacement));
      i = j;
      continue;
    }
    // A two-byte wchar_t needs a surrogate pair here. U+1F600 less 0x10000 is 0xF600, which gives
    // D83D and DE00.
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        i = j;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(cp));
    i = j;
  }
  return out;
}

}  // namespace

std::wstring to_wide(std::string_view s) { return decode_utf8(s, false); }

std::wstring name_to_wide(std::string_view bytes) { return decode_utf8(bytes, true); }

// Undoes name_to_wide. Stretches between escapes go through to_utf8, and each escape becomes its
// single byte, so "caf" followed by U+DCE9 gives "caf" and the byte E9.
std::string name_to_utf8(std::wstring_view name) {
  std::string out;
  out.reserve(name.size());
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    // Goes through the unsigned type first so that a two-byte signed wchar_t is not sign-extended.
    const auto cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(name[i]));
    // A low surrogate that no high one stands before is a byte's escape.
    const bool paired = i > 0 && name[i - 1] >= 0xD800 && name[i - 1] <= 0xDBFF;
    // Escapes start at DC80 because bytes below 0x80 are always valid and are not escaped. A lone
    // unit from DC00 to DC7F therefore goes to to_utf8 and becomes U+FFFD, and a low half after a
    // high one is left for to_utf8 to join.
    if (cp >= 0xDC80 && cp <= 0xDCFF && !paired) {
      out += to_utf8(name.substr(start, i - start));
      out.push_back(static_cast<char>(cp - 0xDC00));
      start = i + 1;
    }
  }
  out += to_utf8(name.substr(start));
  return out;
}

namespace {
// The units converted run by run with `convert`, each lone surrogate (a
// half with no partner beside it) carried over as the unit it is.
template <class Out, class Units, class Convert>
Out WithLoneHalvesKept(Units units, Convert convert) {
  auto high = [](auto u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto low = [](auto u) { return u >= 0xDC00 && u <= 0xDFFF; };
  Out out;
  out.reserve(units.size());
  size_t start = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const auto u = static_cast<char32_t>(static_cast<std::make_unsigned_t<typename Units::value_type>>(units[i]));
    // For high, high, low, the first high half is lone and the other two form a pair, since only
    // direct neighbours count.
    const bool pairStart = high(u) && i + 1 < units.size() && low(static_cast<char32_t>(units[i + 1]));
    const bool pairEnd = low(u) && i > 0 && high(static_cast<char32_t>(units[i - 1]));
    if ((high(u) || low(u)) && !pairStart && !pairEnd) {
      // Converts what came before the lone half. The cut falls beside a lone unit, so it does not
      // split a pair, and convert does not see the half it would replace with U+FFFD.
      out += convert(units.substr(start, i - start));
      out.push_back(static_cast<typename Out::value_type>(u));
      start = i + 1;
    }
  }
  // The rest after the last lone half, or the whole input if there was none; it may be empty.
  out += convert(units.substr(start));
  return out;
}
}  // namespace

// An escaped byte such as U+DCE9 stays the unit DCE9, so name_from_utf16 and then name_to_utf8 can
// still recover the byte.
std::u16string name_to_utf16(std::wstring_view name) {
  return WithLoneHalvesKept<std::u16string>(name, [](std::wstring_view run) { return to_utf16(run); });
}

std::wstring name_from_utf16(std::u16string_view units) {
  return WithLoneHalvesKept<std::wstring>(units, [](std::u16string_view run) { return from_utf16(run); });
}

std::string to_utf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    auto cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w[i]));
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
      auto next = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w[i + 1]));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Joins a pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600. The second
        // half is then skipped.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    // A half left unjoined arrives here as a surrogate value and is written as U+FFFD.
    append_utf8(out, cp);
  }
  return out;
}

std::u16string to_utf16(std::wstring_view w) {
  std::u16string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    auto cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w[i]));
    if constexpr (sizeof(wchar_t) == 2) {
      // Already UTF-16: pairs pass through as they are.
      out.push_back(static_cast<char16_t>(cp));
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
      // A pair that came from a UTF-16 source stays one pair.
      auto next = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w[i + 1]));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.push_back(static_cast<char16_t>(cp));
        out.push_back(static_cast<char16_t>(next));
        ++i;
        continue;
      }
    }
    // Pairs were already passed on above, so a surrogate that gets here is a lone one.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::wstring from_utf16(std::u16string_view u) {
  std::wstring out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t cp = u[i];
    // With a two-byte wchar_t the units are copied unchanged, lone halves included; the joining
    // and replacing below apply to wider types.
    if constexpr (sizeof(wchar_t) == 2) {
      out.push_back(static_cast<wchar_t>(cp));
      continue;
    }
    // The bounds check comes before the look at the next unit, so a high half at the very end
    // falls to the next branch and becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(u[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

}  // namespace pelora::platform
