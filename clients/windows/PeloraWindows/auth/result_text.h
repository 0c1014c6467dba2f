// The small JSON texts that carry a result across a coroutine boundary as a
// string: {"ok": true|false, "<field>": "<text>", ...}. The sign-in and the
// loopback listener both hand their outcome over this way.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace pelora::auth {

// The text for ok and the named text fields.
std::wstring WriteResultText(bool ok, std::initializer_list<std::pair<const char*, const std::wstring*>> fields);

// Reads ok and each named field (a missing or non-text field reads as empty,
// a missing or non-boolean ok as false). False when the text is no JSON object;
// then nothing is written.
bool ReadResultText(const std::wstring& text, bool& ok,
                    std::initializer_list<std::pair<const char*, std::wstring*>> fields);

}  // namespace pelora::auth
