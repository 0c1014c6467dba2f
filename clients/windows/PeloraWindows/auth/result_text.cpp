/*
 * Turns a success flag and named texts into a JSON object and back, so a result can travel as one
 * string. Writer and reader must be given the same keys, since a key the reader doesn't find
 * yields empty text.
 */
#include "PeloraWindows/auth/result_text.h"

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "platform/strings.h"

namespace pelora::auth {

using nlohmann::json;
using platform::to_utf8;
using platform::to_wide;

std::wstring WriteResultText(bool ok, std::initializer_list<std::pair<const char*, const std::wstring*>> fields) {
  json j = {{"ok", ok}};
  for (const auto& [key, value] : fields) j[key] = to_utf8(*value);
  // With the replace handler invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return to_wide(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool ReadResultText(const std::wstring& text, bool& ok,
                    std::initializer_list<std::pair<const char*, std::wstring*>> fields) {
  json j = pelora::platform::ParseOutsideJson(to_utf8(text));
  // On this return ok and the outputs keep their earlier values.
  if (!j.is_object()) return false;
  auto it = j.find("ok");
  ok = it != j.end() && it->is_boolean() && it->get<bool>();
  for (const auto& [key, out] : fields) {
    auto f = j.find(key);
    *out = f != j.end() && f->is_string() ? to_wide(f->get<std::string>()) : std::wstring();
  }
  return true;
}

}  // namespace pelora::auth
