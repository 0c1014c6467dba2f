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

// File names. The platform's names are UTF-16 that may hold a lone
// surrogate; a name on this machine's disks is bytes, which need not be
// UTF-8 (old archives and disks hold Latin-1 names). A name converts as
// text does, except that each byte of an ill-formed sequence becomes the
// lone surrogate U+DC00 + that byte (U+DC80 to U+DCFF) and name_to_utf8 gives
// that byte back, so every name survives the round trip, and a name's
// UTF-16 form (name_to_utf16, name_from_utf16) keeps lone surrogates as
// they are, as the platform's records of names do.
std::wstring name_to_wide(std::string_view bytes);
std::string name_to_utf8(std::wstring_view name);
std::u16string name_to_utf16(std::wstring_view name);
std::wstring name_from_utf16(std::u16string_view units);

// Appends the UTF-8 form of one code point (U+FFFD for invalid ones).
void append_utf8(std::string& out, char32_t cp);

}  // namespace pelora::platform
