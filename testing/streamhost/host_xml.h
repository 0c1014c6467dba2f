// XML replies of the test streaming host: one element "root" with
// "status_code" and "status_message", children as text elements.
#pragma once

#include <string>

namespace pelora::testing::streamhost {

inline std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

inline std::string xmlElement(const std::string& name, const std::string& text) {
  return "<" + name + ">" + xmlEscape(text) + "</" + name + ">";
}

inline std::string xmlRoot(int status, const std::string& children, const std::string& message = "OK") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><root status_code=\"" + std::to_string(status) +
         "\" status_message=\"" + xmlEscape(message) + "\">" + children + "</root>";
}

}  // namespace pelora::testing::streamhost
