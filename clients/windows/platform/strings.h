// UTF-8 <-> wide text conversion. Never fails: invalid input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace pelora::platform {

// UTF-8 to wide text. Each ill-formed sequence (stray continuation byte,
// truncated sequence, overlong form, surrogate, value above U+10FFFF) is
// replaced by one U+FFFD per maximal invalid subpart.
std::wstring to_wide(std::string_view utf8);

// Wide text to UTF-8. A wide string may carry UTF-16 surrogate pairs (text
// that came from a UTF-16 source); a well-formed pair is joined into one code
// point, a lone surrogate or a value above U+10FFFF becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);

// Wide text to UTF-16, as the Windows records carry it: a code point beyond
// the Basic Multilingual Plane becomes a surrogate pair (wchar_t holds whole
// code points here); invalid values become U+FFFD.
std::u16string to_utf16(std::wstring_view wide);

// UTF-16 to wide text: a surrogate pair becomes one code point, a lone
// surrogate U+FFFD.
std::wstring from_utf16(std::u16string_view utf16);

// Appends the UTF-8 form of one code point (U+FFFD for invalid ones).
void append_utf8(std::string& out, char32_t cp);

}  // namespace pelora::platform
