/*
 * Builds the request ids and the wording that the application commands print; the functions keep
 * no changing state and need no order of calls.
 */
#include "cli/app_words.h"

#include <cstdio>

#include "cli/crypto.h"

namespace pelora::cli {

std::string newAppRequestID() {
  std::string raw;
  if (randomBytes(8, raw)) raw.assign(8, '\0');
  static const char* hex = "0123456789abcdef";
  std::string out = "cli-";
  // The high half of the byte comes first, so 0xa3 gives "a3". Unsigned bytes keep both indexes
  // within 0 to 15.
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

AppVerbWords appVerbWords(const std::string& verb) {
  if (verb == "remove") return {"Removing", "removal", "removed"};
  if (verb == "update") return {"Updating", "update", "updated"};
  return {"Installing", "install", "installed"};
}

std::string appIsAre(size_t count) { return count == 1 ? "is" : "are"; }
std::string appItThem(size_t count) { return count == 1 ? "it" : "them"; }

std::string joinAppNames(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names[0];
  std::string out;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out + " and " + names.back();
}

std::string appDownloadSize(int64_t bytes) {
  if (bytes < 1) return "an unknown amount";
  if (bytes < 1000000) return "under 1 MB";
  // Adding half a megabyte rounds to the nearest: 12500000 gives "13 MB".
  if (bytes < 1000000000) return std::to_string((bytes + 500000) / 1000000) + " MB";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e9);
  std::string s = buf;
  // A whole number loses its decimal: 2040000000 prints as "2.0" and becomes "2 GB".
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s + " GB";
}

}  // namespace pelora::cli
