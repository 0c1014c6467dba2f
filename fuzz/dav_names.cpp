// The checks and text readers of what the file server sends: names and paths (held to what they
// promise, byte by byte), hrefs, HTTP dates and Content-Range values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/files/dav_paths.h"

namespace {

using namespace pelora::client::files;

void require(bool ok) {
  if (!ok) std::abort();
}

// What isSafeName promises, written out apart from it.
bool plainlySafeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (isSafeName(text)) require(plainlySafeName(text));
  if (isSafePath(text)) {
    require(text[0] == '/');
    if (text != "/") {
      size_t at = 1;
      for (;;) {
        const size_t slash = text.find('/', at);
        require(plainlySafeName(text.substr(at, slash == std::string::npos ? std::string::npos : slash - at)));
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
    }
  }
  const std::string decoded = decodeHref(text);
  require(decoded.size() <= text.size());
  (void)hrefPath(text);
  (void)stripTrailingSlashes(text);
  (void)encodePath(decoded);
  require(parseHttpDate(text) >= 0);
  if (const auto range = parseContentRange(text)) require(range->last >= range->first);
  (void)parseContentRangeStart(text);
  return 0;
}
