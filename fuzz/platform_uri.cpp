// The desktop platform's URI parser (addresses from deep links, redirects and the service): a text
// either fails with the platform's error or gives parts whose canonical text parses again to the same
// text and parts; references resolve against it and its query reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <string>

#include "platform/error.h"
#include "platform/strings.h"
#include "platform/uri.h"

namespace {

using namespace pelora::platform;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring text = to_wide(std::string_view(reinterpret_cast<const char*>(data), size));
  // A reference to resolve: what follows the first line feed.
  const size_t split = text.find(L'\n');
  const std::wstring absolute = text.substr(0, split);
  const std::wstring relative = split == std::wstring::npos ? L"" : text.substr(split + 1);
  (void)Uri::UnescapeComponent(text);
  require(Uri::UnescapeComponent(Uri::EscapeComponent(text)) == text);
  try {
    const Uri uri(absolute);
    (void)uri.QueryParsed().Size();
    const Uri again(uri.AbsoluteUri());
    require(again.AbsoluteUri() == uri.AbsoluteUri() && again.SchemeName() == uri.SchemeName() &&
            again.Host() == uri.Host() && again.Port() == uri.Port());
    try {
      const Uri resolved(uri, relative);
      (void)resolved.AbsoluteUri();
    } catch (const hresult_error&) {
    }
  } catch (const hresult_error&) {
  }
  return 0;
}
