// The command line's filters for what the service sends on its way to a terminal: whatever the bytes,
// the terminal form holds no control character but line break and tab and is valid UTF-8, the one-line
// form holds neither of those either, and a table row stays one line with one cell per value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/table.h"
#include "cli/text.h"

namespace {

using namespace pelora::cli;

bool anyControl(std::string_view s, bool allowLineAndTab) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t c = decodeRune(s, i, len);
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return true;  // not UTF-8
    if (allowLineAndTab && (c == '\n' || c == '\t')) {
      i += len;
      continue;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
    i += len;
  }
  return false;
}

bool anyBidi(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t c = decodeRune(s, i, len);
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
    i += len;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string shown = terminalSafe(text, true);
  if (anyControl(shown, true) || anyBidi(shown)) std::abort();
  if (terminalSafe(text, false) != text) std::abort();
  // A service's text keeps its line breaks only; placed in a line, none.
  const std::string many = serviceText(text);
  if (anyControl(many, true) || anyBidi(many) || many.find('\t') != std::string::npos) std::abort();
  const std::string line = serviceLine(text);
  if (anyControl(line, false) || anyBidi(line) || line.find_first_of("\r\n\t") != std::string::npos) std::abort();
  // Two cells of the same text: one line, two columns.
  std::ostringstream out;
  TableWriter t(out);
  t.row({text, text});
  t.flush();
  const std::string row = out.str();
  if (row.empty() || row.back() != '\n' || row.find('\n') != row.size() - 1) std::abort();
  return 0;
}
