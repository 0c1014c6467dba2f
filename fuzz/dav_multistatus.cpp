// The file server's PROPFIND reply (207 multistatus). Every entry it yields must carry a name that is
// safe as one local path segment, whatever the server sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/files/dav_paths.h"
#include "core/files/dav_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::client::files;
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const bool skipSelf : {true, false}) {
    std::vector<TDavEntry> entries;
    if (!parseMultistatus(body, "/share/dir", entries, skipSelf)) continue;
    for (const auto& e : entries) {
      if (!isSafeName(e.name)) std::abort();
    }
  }
  return 0;
}
