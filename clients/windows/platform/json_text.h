// JSON text from outside the program (the service, the identity provider, a
// websocket), read as the platform's own JSON reader reads it: an escape of a
// lone UTF-16 surrogate ("\ud800" with no low half after it, or a low half
// alone) stands for U+FFFD, as invalid UTF-8 bytes already do, so one odd
// name in a reply costs that name and not the whole reply.
//
//   const nlohmann::json doc = pelora::platform::ParseOutsideJson(body);
//   if (doc.is_discarded()) ...  // not JSON
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelora::platform {

// The text with every lone surrogate escape written as "\ufffd" (same length);
// the text as it was when it holds none.
std::string WithLoneSurrogatesReplaced(std::string_view text);

// nlohmann's reader over that text, without exceptions: a discarded value for
// text that is not JSON.
nlohmann::json ParseOutsideJson(std::string_view text);

}  // namespace pelora::platform
